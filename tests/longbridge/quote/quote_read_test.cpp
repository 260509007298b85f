// Quote reads against the fake broker: the one-time password from its REST API, its quote
// WebSocket over TLS (and once in plain), the retry on a fresh connection, the time-out and the
// cleaned error texts.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include "fake_longbridge/fake_longbridge.hpp"
#include "fake_longbridge/quote_gateway.hpp"
#include "longbridge/http/http.hpp"
#include "longbridge/quote/messages.hpp"
#include "longbridge/quote/quotes.hpp"
#include "longbridge/quote/wire.hpp"
#include "support/json_value.hpp"
#include "support/moved_wall_clock.hpp"

namespace {

namespace quotes = longbridge::quotes;
using fake_longbridge::FakeLongbridge;
using fake_longbridge::FakeQuoteGateway;
using fake_longbridge::QuoteFault;
using fake_longbridge::ScriptedPrice;
using fake_longbridge::ScriptedQuote;
using planning::TradingSession;
using std::chrono::milliseconds;

constexpr std::string_view CLIENT_ID = "3f2c9a4e-7b1d-4c8a-9e65-0d1f2a3b4c5d";
constexpr std::int64_t T = 1'772'745'342;  // 2026-03-05T21:15:42Z
const std::string TLS_DIR = VRL_TEST_TLS_DIR;

fake_longbridge::Tls server_tls() { return {TLS_DIR + "/server-chain.pem", TLS_DIR + "/server-key.pem"}; }

// Bounds that never decide a test by the machine's speed: the deadline is far, the pause short.
quotes::Limits roomy() { return {milliseconds(60'000), milliseconds(50), milliseconds(6'000)}; }

// Runs a fake REST broker and a fake quote gateway side by side, with one issued session that both
// accept. A test scripts quotes or faults on the gateway, calls `read`, and then checks the result
// against what the two servers recorded.
class QuoteRead : public ::testing::Test {
 protected:
  // Runs once for the suite, before its first test, so the client already accepts the fake
  // servers' certificate authority when the first connection is made.
  static void SetUpTestSuite() { longbridge::http::trust_authority_for_tests(TLS_DIR + "/authority.pem"); }

  // One flag switches both servers between TLS and plain, so they never differ. The gateway is
  // given a pointer to the broker, which must therefore be built first.
  explicit QuoteRead(bool tls = true)
      : broker({0, std::string(CLIENT_ID), tls ? std::optional(server_tls()) : std::nullopt}),
        gateway({&broker, tls ? std::optional(server_tls()) : std::nullopt, "/v2", false}) {
    issued = broker.issue(3600);
    session = {issued.access_token, issued.refresh_token, "Bearer", "6 10 11", "local", now() + 3600};
    // The four prices of SPY all differ, so the price in a result tells which part of the quote it
    // came from. QQQ has a regular price alone, which leaves it unpriced in the extended sessions.
    gateway.script("SPY.US", {{"187.230", T}, ScriptedPrice{"186.100", T - 30'000}, ScriptedPrice{"188.400", T + 5000},
                              ScriptedPrice{"189.900", T + 15'000}});
    gateway.script("QQQ.US", {{"500.500", T}});
  }

  // The machine's clock, not the program's. AnExpiredTokenFailsBeforeAnythingIsSent depends on
  // that difference.
  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }

  // Takes the addresses from the running servers, since the broker is given port 0 and its real
  // port is known only once it listens.
  longbridge::OAuthSettings settings() const {
    const std::string origin = broker.origin();
    return {std::string(CLIENT_ID), "6 10 11", origin + "/oauth2/authorize", origin + "/oauth2/token", origin,
            gateway.url()};
  }

  // The limits are, in order, the deadline for the whole read, the pause before the retry and the
  // keep-alive's patience with a silent service. Tests shorten the one they are about and leave
  // the others too long to interfere.
  longbridge::QuoteRead read(const std::vector<std::string>& symbols, TradingSession trading = TradingSession::regular,
                             quotes::Limits limits = roomy()) {
    return quotes::read_quotes_with_limits(settings(), session, symbols, trading, limits);
  }

  // Keeps the order of the result, so comparisons with it check the sorting as well as the
  // contents.
  static std::vector<std::string> symbols_of(const longbridge::QuoteRead& r) {
    std::vector<std::string> out;
    for (const auto& q : r.quotes) out.push_back(q.symbol);
    return out;
  }

  // For a read that failed as a whole: no quotes, and one issue per asked symbol, in the order
  // asked, all with the same message. The size is asserted before the loop because the loop
  // indexes the issues by it.
  static void expect_every_issue(const longbridge::QuoteRead& r, const std::vector<std::string>& symbols,
                                 const std::string& message) {
    EXPECT_TRUE(r.quotes.empty());
    ASSERT_EQ(r.issues.size(), symbols.size());
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      EXPECT_EQ(r.issues[i].symbol, symbols[i]);
      EXPECT_EQ(r.issues[i].message, message);
    }
  }

  // The order of these members matters: the gateway uses the broker, so it is declared after it
  // and destroyed before it.
  FakeLongbridge broker;
  FakeQuoteGateway gateway;
  fake_longbridge::Issued issued;
  longbridge::StoredOAuthSession session;
};

class PlainQuoteRead : public QuoteRead {
 protected:
  PlainQuoteRead() : QuoteRead(false) {}
};

TEST_F(QuoteRead, PricesTheAskedSymbolsInOneAuthenticatedRequest) {
  // The gateway adds these records to its reply unasked. NVDA is passed on as a quote, while the
  // Hong Kong symbol appears neither among the quotes nor among the issues.
  gateway.extra("NVDA.US", {{"120.000", T}});  // not asked for, still a quote
  gateway.extra("700.HK", {{"338.000", T}});   // not a U.S. symbol
  const auto r = read({"SPY", "MSFT", "QQQ"});

  // The quotes come back in alphabetical order, not in the order asked, so index 2 below is SPY.
  EXPECT_EQ(symbols_of(r), (std::vector<std::string>{"NVDA", "QQQ", "SPY"}));
  ASSERT_EQ(r.quotes.size(), 3u);
  EXPECT_EQ(r.quotes[2].price, 187.23);
  EXPECT_EQ(r.quotes[2].last, 187.23);
  EXPECT_EQ(r.quotes[2].marketDataType, "realtime");
  EXPECT_EQ(r.quotes[2].asOf, "2026-03-05T21:15:42Z");
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_EQ(r.issues[0].symbol, "MSFT");
  EXPECT_EQ(r.issues[0].message, quotes::NO_USABLE_QUOTE);

  const auto seen = gateway.connections();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v2?version=1&codec=1&platform=9");
  EXPECT_TRUE(seen[0].authenticated);
  // The overnight quote is requested even though this read is for the regular session.
  EXPECT_EQ(seen[0].metadata, (std::map<std::string, std::string>{{"need_over_night_quote", "true"}}));
  // On the wire the symbols keep the order asked and gain the ".US" suffix, which is taken off
  // again in the result.
  EXPECT_EQ(seen[0].requested, (std::vector<std::string>{"SPY.US", "MSFT.US", "QQQ.US"}));
  const auto journal = broker.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].route(), "GET /v1/socket/token");
  EXPECT_EQ(journal[0].headers.at("authorization"), "Bearer " + issued.access_token);
}

TEST_F(QuoteRead, EachSessionPricesFromTheBrokersOwnSubQuote) {
  // DIA has a price in all three extended sessions but 0 as its regular one. It must stay unpriced
  // throughout, so a zero regular price rules the record out whichever session is asked for.
  gateway.script("DIA.US", {{"0", T}, ScriptedPrice{"400.000", T}, ScriptedPrice{"401.000", T}, ScriptedPrice{"402.000", T}});
  struct Row {
    TradingSession session;
    std::vector<std::string> priced;
    double spy;
  };
  // A closed market is priced like the regular session. In the extended sessions QQQ is left out,
  // which shows that there is no falling back to the regular price.
  const std::vector<Row> rows = {
      {TradingSession::pre_market, {"SPY"}, 186.1},
      {TradingSession::regular, {"QQQ", "SPY"}, 187.23},
      {TradingSession::after_hours, {"SPY"}, 188.4},
      {TradingSession::overnight, {"SPY"}, 189.9},
      {TradingSession::closed, {"QQQ", "SPY"}, 187.23},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(planning::display_name(row.session)));
    const auto r = read({"SPY", "QQQ", "DIA"}, row.session);
    ASSERT_EQ(symbols_of(r), row.priced);
    // SPY sorts last among the priced symbols, so `back()` is its quote in every row.
    EXPECT_EQ(r.quotes.back().price, row.spy);
    // DIA's regular price is 0: no session prices it; QQQ has no extended-hours quotes.
    std::vector<std::string> left;
    for (const auto& issue : r.issues) left.push_back(issue.symbol);
    // A symbol is either priced or reported. Before the market opens, for example, 1 is priced and
    // 3 - 1 = 2 are left, QQQ and then DIA.
    EXPECT_EQ(left.size(), 3 - row.priced.size());
    EXPECT_EQ(left.back(), "DIA");
  }
}

TEST_F(QuoteRead, NoSymbolsMeansNoConnectionAtAll) {
  const auto r = read({});
  EXPECT_TRUE(r.quotes.empty());
  EXPECT_TRUE(r.issues.empty());
  EXPECT_TRUE(gateway.connections().empty());
  EXPECT_TRUE(broker.journal().empty());
}

TEST_F(QuoteRead, AConnectionClosedUnderTheRequestIsRetriedOnceOnAFreshOne) {
  gateway.fault(QuoteFault::close_under_request);
  const auto started = std::chrono::steady_clock::now();
  // The pause is raised from the usual 50 ms to 300 ms so that the elapsed time can prove it was
  // kept.
  const auto r = read({"SPY"}, TradingSession::regular, {milliseconds(60'000), milliseconds(300), milliseconds(6'000)});
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(300));  // the pause came first

  EXPECT_EQ(symbols_of(r), (std::vector<std::string>{"SPY"}));
  EXPECT_TRUE(r.issues.empty());
  const auto seen = gateway.connections();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].authenticated && seen[1].authenticated);  // each with its own password
  // The retry asks for a new one-time password and does not reuse the first.
  EXPECT_EQ(broker.count("GET /v1/socket/token"), 2u);
}

TEST_F(QuoteRead, ASecondCloseIsReportedAndNeverTriedAThirdTime) {
  // More closes are lined up than the read may meet. A third attempt would be closed as well and
  // give the same message, so the count of connections is what proves that it stopped at two.
  gateway.fault(QuoteFault::close_under_request, 3);
  const auto r = read({"SPY", "QQQ"});
  expect_every_issue(r, {"SPY", "QQQ"}, "Longbridge real-time quote request failed: client is closed");
  EXPECT_EQ(gateway.connections().size(), 2u);
}

TEST_F(QuoteRead, AFailingStatusIsNotRetriedAndShowsNeitherTokenNorPassword) {
  // The service has answered here, if only with an error, so there is no lost connection to retry.
  // Its text repeats secrets, which must be blanked before the message reaches the user.
  gateway.fault(QuoteFault::error_status);
  const auto r = read({"SPY"});
  expect_every_issue(r, {"SPY"},
                     "Longbridge real-time quote request failed: quote request answered status 7: code 301602: quote "
                     "backend rejected token=[redacted] otp=[redacted] retry later");
  EXPECT_EQ(gateway.connections().size(), 1u);
  EXPECT_EQ(r.issues[0].message.find(issued.access_token), std::string::npos);
}

TEST_F(QuoteRead, ARequestNeverAnsweredTimesOut) {
  gateway.fault(QuoteFault::never_answer);
  // The deadline is cut to 400 ms, well before the keep-alive's 6 seconds, so it is the deadline
  // that ends this read. The message is a fixed text and does not follow the limits passed in.
  const auto r = read({"SPY", "QQQ"}, TradingSession::regular, {milliseconds(400), milliseconds(50), milliseconds(6'000)});
  expect_every_issue(r, {"SPY", "QQQ"}, "Longbridge real-time quote reconnect timed out after 10 seconds");
}

TEST_F(QuoteRead, AServiceThatFallsSilentIsATimeOutAndIsNotRetried) {
  // The keep-alive gives up on the silent service long before the deadline; a close of the
  // client's own making is no connection that closed under the request.
  gateway.fault(QuoteFault::never_answer);
  const auto started = std::chrono::steady_clock::now();
  // The limits are the other way round from the test above: 400 ms for the keep-alive and a minute
  // for the deadline. Ending within 20 seconds shows that the keep-alive gave up first.
  const auto r = read({"SPY", "QQQ"}, TradingSession::regular, {milliseconds(60'000), milliseconds(50), milliseconds(400)});
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(20'000));
  expect_every_issue(r, {"SPY", "QQQ"}, std::string(quotes::TIMED_OUT));
  EXPECT_EQ(gateway.connections().size(), 1u);
  EXPECT_EQ(broker.count("GET /v1/socket/token"), 1u);
}

TEST_F(QuoteRead, TheTimeOutBoundsTheRetryToo) {
  // The faults are used in turn: the first connection is closed, and the retry that follows is
  // never answered. The deadline of 1.5 seconds runs over both attempts, and the keep-alive is too
  // slow to end the second one before it.
  gateway.fault(QuoteFault::close_under_request);
  gateway.fault(QuoteFault::never_answer);
  const auto r = read({"SPY"}, TradingSession::regular, {milliseconds(1'500), milliseconds(50), milliseconds(6'000)});
  expect_every_issue(r, {"SPY"}, std::string(quotes::TIMED_OUT));
}

TEST_F(QuoteRead, AGzipFlaggedBodyIsInflated) {
  gateway.fault(QuoteFault::gzip_body);
  const auto r = read({"SPY", "QQQ"});
  EXPECT_EQ(symbols_of(r), (std::vector<std::string>{"QQQ", "SPY"}));
  EXPECT_TRUE(r.issues.empty());
}

TEST_F(QuoteRead, TheServicesHeartbeatsAndPingsAreAnswered) {
  // A second gateway on the same broker, differing from the fixture's in its last option. Just the
  // quote address is exchanged in the settings, so the password still comes from the fixture's
  // broker and is valid here.
  FakeQuoteGateway strict({&broker, server_tls(), "/v2", true});
  strict.script("SPY.US", {{"187.230", T}});
  auto s = settings();
  s.quote_url = strict.url();
  const auto r = quotes::read_quotes_with_limits(s, session, {"SPY"}, TradingSession::regular, roomy());
  EXPECT_EQ(symbols_of(r), (std::vector<std::string>{"SPY"}));
  const auto seen = strict.connections();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].heartbeat_answered);
  EXPECT_TRUE(seen[0].pong_seen);
}

TEST_F(QuoteRead, AServiceWhoseCertificateDoesNotNameTheHostIsRefused) {
  // The port and path are kept and only the host name changes, so a failure can come from nothing
  // but the name check.
  auto s = settings();
  // The certificate names 127.0.0.1 only; the same service reached as localhost must not pass.
  s.quote_url = "wss://localhost:" + gateway.url().substr(gateway.url().rfind(':') + 1);
  const auto r = quotes::read_quotes_with_limits(s, session, {"SPY"}, TradingSession::regular, roomy());
  ASSERT_EQ(r.issues.size(), 1u);
  EXPECT_TRUE(r.issues[0].message.starts_with(
      "Longbridge real-time quote request failed: TLS with the quote service failed: "))
      << r.issues[0].message;
  const auto seen = gateway.connections();
  ASSERT_EQ(seen.size(), 1u);  // refused, not retried
  // The gateway lists the connection as soon as it is made, but the client gave up during TLS and
  // never sent the upgrade, so neither the password nor the token in it went out.
  EXPECT_FALSE(seen[0].upgraded);
}

// Expired by the program's clock, which a test may move ahead of the machine's, whatever the
// machine's clock says.
TEST_F(QuoteRead, AnExpiredTokenFailsBeforeAnythingIsSent) {
  test_support::MovedWallClock clock;
  struct Row {
    std::string name;
    std::chrono::hours ahead;
    std::int64_t expires_in;  // from the machine's now
  };
  const Row rows[] = {{"expired a second ago", std::chrono::hours(0), -1},
                      {"alive by the machine, expired by the moved clock", std::chrono::hours(20), 3600}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    clock.move_to(row.ahead);
    // In the second row the token has 3,600 seconds left by the machine, while the program's clock
    // is 72,000 seconds ahead, so it must count as expired. A check against the machine's clock
    // would let it through.
    session.access_token_expires_at = now() + row.expires_in;
    const auto r = read({"SPY"});
    expect_every_issue(r, {"SPY"}, "Unable to initialize Longbridge in-memory OAuth: the access token has expired");
    // Not even the password request goes out, so the expiry is checked before the first network
    // call.
    EXPECT_TRUE(broker.journal().empty());
    EXPECT_TRUE(gateway.connections().empty());
  }
}

// The password request and the upgrade go to the account's own data centre: a US account's
// token is known only there, and so is the password issued to it.
TEST_F(QuoteRead, AUsAccountsPasswordAndUpgradeGoToItsDataCentre) {
  broker.set_us_account(true);
  // The constructor issued its token before the account was made a US one, so a new token is
  // needed and is put into the session.
  issued = broker.issue(3600);
  session.access_token = issued.access_token;
  const auto r = read({"SPY"});
  EXPECT_EQ(symbols_of(r), (std::vector<std::string>{"SPY"}));
  const auto journal = broker.journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].headers.at("x-dc-region"), "us");
  const auto connections = gateway.connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].region, "us");
  EXPECT_TRUE(connections[0].authenticated);
}

TEST_F(QuoteRead, AnApAccountsUpgradeNamesItsCentreToo) {
  ASSERT_EQ(symbols_of(read({"SPY"})), (std::vector<std::string>{"SPY"}));
  EXPECT_EQ(broker.journal().at(0).headers.at("x-dc-region"), "ap");
  EXPECT_EQ(gateway.connections().at(0).region, "ap");
}

// The broker counts the account's quote connections against a limit. With every one held by
// other clients the read does not connect to meet the refusal; with one left it reads, and the
// connection it held is free again afterwards.
TEST_F(QuoteRead, TheAccountsConnectionLimitIsKept) {
  // The arguments are the limit and the number already in use, as the "2 of 2" in the message
  // shows.
  broker.set_quote_connections(2, 2);
  expect_every_issue(read({"SPY"}), {"SPY"},
                     "Longbridge real-time quote request failed: every quote connection of the account is in use (2 of 2)");
  EXPECT_TRUE(gateway.connections().empty());
  // One place is left, and the read below takes it while it runs.
  broker.set_quote_connections(2, 1);
  EXPECT_EQ(symbols_of(read({"SPY"})), (std::vector<std::string>{"SPY"}));
  // The gateway sees the close a moment after the read returns.
  for (int i = 0; i < 500 && broker.quote_connections_online() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
  // The wait above lasts at most about 5 seconds. The read that follows needs this place back:
  // were the first connection still counted, 2 of 2 would be in use and it would be refused.
  EXPECT_EQ(broker.quote_connections_online(), 0);
  EXPECT_EQ(symbols_of(read({"SPY"})), (std::vector<std::string>{"SPY"}));
  EXPECT_EQ(gateway.connections().size(), 2u);
}

TEST_F(QuoteRead, ARefusedPasswordRequestIsReportedWithoutRetry) {
  // A token the broker never issued, with an expiry still in the future, so the local check passes
  // and the refusal comes from the broker.
  session.access_token = "never-issued";
  const auto r = read({"SPY"});
  expect_every_issue(r, {"SPY"},
                     "Longbridge real-time quote request failed: one-time password request failed with HTTP 401");
  EXPECT_EQ(broker.count("GET /v1/socket/token"), 1u);
  EXPECT_TRUE(gateway.connections().empty());
}

TEST_F(QuoteRead, MoreSymbolsThanTheProtocolAllowsAreRefusedBeforeSending) {
  std::vector<std::string> many;
  // 501 symbols, one more than a request can hold.
  for (int i = 0; i < 501; ++i) many.push_back("S" + std::to_string(i));
  const auto r = read(many);
  expect_every_issue(r, many, "Longbridge real-time quote request failed: a quote request holds at most 500 symbols");
  // The size is checked before the password is requested, so a request that could never be sent
  // costs no call to the broker.
  EXPECT_TRUE(broker.journal().empty());
}

// What another client of the service (the broker's own SDK) sends: commands the fake does not
// serve, heartbeats of its own, then a quote request on the same connection.
TEST_F(PlainQuoteRead, TheFakeAnswersCommandsItDoesNotServeWithTheProtocolsErrorReply) {
  namespace wire = longbridge::quote::wire;
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  const std::string url = gateway.url();
  const std::string port = url.substr(url.rfind(':') + 1, url.rfind('/') - url.rfind(':') - 1);
  // Fetches the password as the program's own client does, from the REST API with the bearer
  // token, because the gateway accepts no other proof.
  auto otp = longbridge::http::send({"GET", broker.origin() + "/v1/socket/token",
                                     {{"Authorization", longbridge::http::bearer(issued.access_token)}}, ""});
  ASSERT_TRUE(otp && otp->status == 200);
  const std::string password = test_support::JsonValue::parse(otp->body).string("/data/otp").value();

  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  websocket::stream<asio::ip::tcp::socket> ws(io);
  asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", port));
  ws.handshake("127.0.0.1:" + port, "/v2?version=1&codec=1&platform=9");
  ws.binary(true);
  // Sends one request and takes the very next message as its reply, which holds as long as the
  // gateway sends nothing unasked. The callers compare the request id to be sure of the match.
  const auto exchange = [&](std::uint8_t command, std::uint32_t id, const std::string& body) {
    ws.write(asio::buffer(wire::encode_request(command, id, 10'000, body)));
    boost::beast::flat_buffer in;
    ws.read(in);
    auto packet = wire::decode_packet(boost::beast::buffers_to_string(in.data()));
    EXPECT_TRUE(packet) << packet.error();
    // A packet that failed to decode becomes an empty one, so the caller's checks fail normally
    // and nothing reads a missing value.
    return packet.value_or(wire::Packet{});
  };

  // Before the authentication every request is refused as unauthenticated.
  const auto early = exchange(4, 1, "");
  EXPECT_EQ(early.status, 5);
  EXPECT_EQ(early.request_id, 1u);
  // Sent on the same connection that was just refused: an unauthenticated request is answered with
  // an error and does not close it.
  ASSERT_EQ(exchange(wire::CMD_AUTH, 2, longbridge::quote::encode_auth_request(password, true)).status, 0);

  // 4 is the quote-profile request the SDK sends first; the others are commands of the protocol
  // (reconnect, subscriptions, static info, depth) this fake has no answer for.
  for (const std::uint8_t command : {4, 3, 5, 6, 10, 14, 200}) {
    SCOPED_TRACE(static_cast<int>(command));
    // The ids come out as 14, 13, 15, 16, 20, 24 and 210, different from one another and from the
    // other ids used here, so a late or repeated reply cannot pass for the right one.
    const auto refused = exchange(command, 10u + command, "");
    EXPECT_EQ(refused.type, wire::PacketType::response);
    EXPECT_EQ(refused.command, command);
    EXPECT_EQ(refused.request_id, 10u + command);
    EXPECT_EQ(refused.status, 3);
    const auto error = longbridge::quote::decode_error_reply(refused.body);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 301600u);
  }
  // A client's heartbeat is answered with the same body it carried.
  const auto beat = exchange(wire::CMD_HEARTBEAT, 300, "\x08\x01");
  EXPECT_EQ(beat.status, 0);
  EXPECT_EQ(beat.body, "\x08\x01");

  // After seven refused commands the connection must still serve a real quote request.
  const auto answer = exchange(wire::CMD_QUERY_SECURITY_QUOTE, 301, longbridge::quote::encode_quote_request({"QQQ.US"}));
  ASSERT_EQ(answer.status, 0);
  const auto records = longbridge::quote::decode_quote_response(answer.body);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].symbol, "QQQ.US");
  ASSERT_EQ(gateway.connections().size(), 1u);
  // Command 4 was sent twice but is listed once: the refusal before the authentication is not
  // counted among the commands the fake does not serve.
  EXPECT_EQ(gateway.connections()[0].refused_commands, (std::vector<std::uint8_t>{4, 3, 5, 6, 10, 14, 200}));
}

TEST_F(PlainQuoteRead, WorksOverAPlainWebSocketToo) {
  // Both servers run without TLS here, so the address alone must lead the client to a plain
  // connection.
  const auto r = read({"QQQ"});
  EXPECT_EQ(symbols_of(r), (std::vector<std::string>{"QQQ"}));
  EXPECT_EQ(gateway.connections().size(), 1u);
}

}  // namespace
