/*
 * Serves quote requests over WebSocket with blocking calls, one thread per accepted connection. A
 * connection passes an HTTP upgrade with a fixed query, then an authentication packet whose
 * one-time token the broker object redeems, and then a loop of heartbeats and quote requests.
 * Replies are built from the scripted quotes, unless a queued fault changes or withholds them.
 * What a client did is written to its entry in seen, which the test reads through connections().
 * One mutex guards the scripts, faults, entries and thread list, and it is never held while a
 * connection waits on the network or in hold().
 */
#include "fake_longbridge/quote_gateway.hpp"

#include <zlib.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "fake_longbridge/listening.hpp"
#include "fake_longbridge/quote_wire.pb.h"

namespace fake_longbridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace pb = fake_longbridge::quote_wire;
using tcp = asio::ip::tcp;

constexpr std::uint8_t REQUEST = 1, RESPONSE = 2;
constexpr std::uint8_t HEARTBEAT = 1, AUTH = 2, QUOTE = 11;
// Response statuses of the protocol.
constexpr std::uint8_t BAD_REQUEST = 3, UNAUTHENTICATED = 5, SERVER_ERROR = 7;
// The request id of the fake's own heartbeat; the client's echo has to bring it back.
constexpr std::uint32_t HEARTBEAT_ID = 900;

// The fake's own packet code, from the broker's protocol pages.
struct Packet {
  std::uint8_t type = 0;
  std::uint8_t command = 0;
  // Sent big-endian, and left at 0 for packet types that carry no id.
  std::uint32_t request_id = 0;
  std::uint8_t status = 0;
  std::string body;
};

// Takes one WebSocket message as one packet and returns none unless its size is exactly the header
// plus the declared body length. Only the low four bits of the first byte are the type; the flag
// bits above them are ignored, so a zipped body would come back still zipped.
std::optional<Packet> parse(const std::string& frame) {
  if (frame.empty()) return std::nullopt;
  Packet p;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(frame[i]); };
  p.type = byte(0) & 0x0f;
  std::size_t at = 1;
  // A request header is type 1, command 1, id 4, timeout 2 and length 3, 11 bytes in all. A
  // response has one status byte instead of the timeout, so 10, and other types have neither those
  // nor an id, so 5. Checking this first keeps the byte reads below inside the frame.
  const std::size_t head = p.type == REQUEST ? 11 : p.type == RESPONSE ? 10 : 5;
  if (frame.size() < head) return std::nullopt;
  p.command = byte(at++);
  if (p.type == REQUEST || p.type == RESPONSE) {
    p.request_id = std::uint32_t(byte(at)) << 24 | std::uint32_t(byte(at + 1)) << 16 | std::uint32_t(byte(at + 2)) << 8 |
                   byte(at + 3);
    at += 4;
  }
  if (p.type == REQUEST) at += 2;
  if (p.type == RESPONSE) p.status = byte(at++);
  // Three bytes, big-endian: 00 01 02 gives 258.
  const std::size_t length = std::size_t(byte(at)) << 16 | std::size_t(byte(at + 1)) << 8 | byte(at + 2);
  at += 3;
  if (frame.size() != at + length) return std::nullopt;
  p.body = frame.substr(at);
  return p;
}

std::string gzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of its own. The
  // output buffer is sized from deflateBound, so the single Z_FINISH call below can complete the
  // stream, and total_out then trims the unused end.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Writes the layout that parse reads. The status goes only into responses, since a request has its
// timeout in that place. Zipping comes first because the length field must count the bytes
// actually sent; a zipped response starts with 0x02 | 0x20 = 0x22.
std::string packet(std::uint8_t type, std::uint8_t command, std::uint32_t id, std::uint8_t status, std::string body,
                   bool zipped = false) {
  if (zipped) body = gzip(body);
  std::string out;
  out += static_cast<char>(type | (zipped ? 0x20 : 0));
  out += static_cast<char>(command);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((id >> shift) & 0xff);
  if (type == REQUEST) out += std::string("\x27\x10", 2);  // 10 s
  else out += static_cast<char>(status);
  for (int shift = 16; shift >= 0; shift -= 8) out += static_cast<char>((body.size() >> shift) & 0xff);
  return out + body;
}

void fill(pb::PrePostQuote* out, const ScriptedPrice& price) {
  out->set_last_done(price.last_done);
  out->set_timestamp(price.timestamp);
  out->set_volume(1000);
  out->set_turnover("1000.000");
}

// Only the last prices and timestamps come from the script; the other figures are fixed. A session
// without a scripted price leaves its submessage unset, so the client sees it as absent and not as
// a price of zero.
void fill(pb::SecurityQuote* out, const std::string& symbol, const ScriptedQuote& q) {
  out->set_symbol(symbol);
  out->set_last_done(q.regular.last_done);
  out->set_prev_close("100.000");
  out->set_open("100.000");
  out->set_high("101.000");
  out->set_low("99.000");
  out->set_timestamp(q.regular.timestamp);
  out->set_volume(123456);
  out->set_turnover("12345600.000");
  if (q.pre_market) fill(out->mutable_pre_market_quote(), *q.pre_market);
  if (q.post_market) fill(out->mutable_post_market_quote(), *q.post_market);
  if (q.overnight) fill(out->mutable_over_night_quote(), *q.overnight);
}

std::string replace(std::string text, const std::string& key, const std::string& value) {
  // The search resumes behind the inserted value, so a value that itself contains the key is not
  // expanded again.
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

// The path must match exactly and the query must hold these three pairs and no others, in any
// order. A piece without "=" is refused, nothing is percent-decoded, and of a repeated key the
// last value counts.
bool query_is_handshake(std::string_view target, const std::string& path) {
  const auto q = target.find('?');
  if (target.substr(0, q) != path || q == std::string_view::npos) return false;
  std::map<std::string, std::string> pairs;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) return false;
    pairs[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  return pairs == std::map<std::string, std::string>{{"version", "1"}, {"codec", "1"}, {"platform", "9"}};
}

}  // namespace

struct FakeQuoteGateway::State : Listening {
  Options options;

  // Guards the four members below and the inherited thread list. It is not recursive, so a
  // callback given to record must not take it again.
  mutable std::mutex mutex;
  std::map<std::string, ScriptedQuote> scripted;
  std::vector<std::pair<std::string, ScriptedQuote>> extras;
  std::deque<QuoteFault> faults;
  // Entries are only appended, so a connection's index stays valid while the vector grows; a
  // reference into it would not.
  std::vector<QuoteConnection> seen;

  void record(std::size_t index, const std::function<void(QuoteConnection&)>& change) {
    std::lock_guard lock(mutex);
    change(seen[index]);
  }

  // Works on its own copy, so the script keeps its timestamps; without a clock those are what is
  // sent.
  ScriptedQuote stamped(ScriptedQuote quote) const {
    if (!options.clock) return quote;
    const std::int64_t now = options.clock();
    for (auto* price : {&quote.pre_market, &quote.post_market, &quote.overnight})
      if (*price) (*price)->timestamp = now;
    quote.regular.timestamp = now;
    return quote;
  }

  std::string answer_quotes(const pb::MultiSecurityRequest& request) {
    pb::SecurityQuoteResponse response;
    {
      std::lock_guard lock(mutex);
      // A symbol without a script is left out of the reply and raises no error. The extras are
      // added to every reply, whether asked for or not.
      for (const auto& symbol : request.symbol())
        if (auto it = scripted.find(symbol); it != scripted.end()) fill(response.add_secu_quote(), symbol, stamped(it->second));
      for (const auto& [symbol, quote] : extras) fill(response.add_secu_quote(), symbol, stamped(quote));
    }
    return response.SerializeAsString();
  }

  template <class Stream>
  void serve(Stream& stream, std::size_t index) {
    beast::flat_buffer buffer;
    http::request<http::string_body> upgrade;
    beast::error_code ec;
    // The upgrade is read as plain HTTP first, so that the target and region are on record even
    // for a handshake that is then refused.
    http::read(stream, buffer, upgrade, ec);
    if (ec) return;
    const std::string target(upgrade.target());
    std::optional<std::string> region;
    if (const auto field = upgrade.find("x-dc-region"); field != upgrade.end()) region = std::string(field->value());
    record(index, [&](QuoteConnection& c) {
      c.target = target;
      c.region = region;
    });
    if (!websocket::is_upgrade(upgrade) || !query_is_handshake(target, options.path)) {
      http::response<http::string_body> refusal{http::status::bad_request, 11};
      refusal.set(http::field::connection, "close");
      refusal.body() = "bad handshake";
      refusal.prepare_payload();
      http::write(stream, refusal, ec);
      return;
    }
    websocket::stream<Stream&> ws(stream);
    bool pong = false;
    // Beast runs this callback from inside ws.read on the same thread, so pong needs no lock, but
    // it changes only while a read is in progress.
    ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) pong = true;
    });
    ws.accept(upgrade, ec);
    if (ec) return;
    ws.binary(true);
    record(index, [](QuoteConnection& c) { c.upgraded = true; });

    const auto read_packet = [&]() -> std::optional<Packet> {
      beast::flat_buffer message;
      ws.read(message, ec);
      if (ec) return std::nullopt;
      return parse(beast::buffers_to_string(message.data()));
    };
    const auto send = [&](const std::string& bytes) { ws.write(asio::buffer(bytes), ec); };

    // A request the fake does not serve gets the protocol's own error reply, as the service
    // answers a command it does not know, and the connection goes on.
    const auto refuse = [&](const Packet& request, std::uint8_t status, std::uint64_t code, const std::string& why) {
      pb::Error error;
      error.set_code(code);
      error.set_msg(why);
      send(packet(RESPONSE, request.command, request.request_id, status, error.SerializeAsString()));
    };

    // The authentication comes first, with a password issued for this one connection.
    std::optional<Packet> auth;
    for (;;) {
      auth = read_packet();
      if (!auth) return;
      if (auth->type == REQUEST && auth->command == AUTH) break;
      if (auth->type == REQUEST) refuse(*auth, UNAUTHENTICATED, 403201, "unauthenticated");
    }
    pb::AuthRequest request;
    request.ParseFromString(auth->body);
    const auto access = options.broker->redeem_socket_token(request.token(), region);
    // The order matters: a connection slot is taken only after the token was redeemed, so a bad
    // token uses up none. The two failures get different error codes below.
    const bool admitted = access && options.broker->take_quote_connection();
    record(index, [&](QuoteConnection& c) {
      c.metadata = {request.metadata().begin(), request.metadata().end()};
      c.authenticated = admitted;
    });
    if (!access) {
      refuse(*auth, UNAUTHENTICATED, 403201, "token invalid");
      return;
    }
    if (!admitted) {
      refuse(*auth, UNAUTHENTICATED, 403202, "connection limit exceeded");
      return;
    }
    // The connection counts against the account's limit until it ends.
    const std::unique_ptr<FakeLongbridge, void (*)(FakeLongbridge*)> held(
        options.broker, [](FakeLongbridge* broker) { broker->release_quote_connection(); });
    pb::AuthResponse accepted;
    accepted.set_session_id("session-" + std::to_string(index));
    accepted.set_expires(4'102'444'800'000);
    send(packet(RESPONSE, AUTH, auth->request_id, 0, accepted.SerializeAsString()));

    bool first_quote = true;
    for (;;) {
      auto next = read_packet();
      if (!next) return;  // the client dropped the connection (or sent a broken packet)
      if (next->type != REQUEST) continue;  // answers to the fake's own heartbeats
      if (next->command == HEARTBEAT) {
        // The client's heartbeat is answered with its own id and body.
        send(packet(RESPONSE, HEARTBEAT, next->request_id, 0, next->body));
        continue;
      }
      if (next->command != QUOTE) {
        refuse(*next, BAD_REQUEST, 301600, "command " + std::to_string(next->command) + " is not served");
        record(index, [&](QuoteConnection& c) { c.refused_commands.push_back(next->command); });
        continue;
      }
      // The two lambdas are passed on so that the heartbeat exchange reads and writes through this
      // same stream.
      if (!answer_quote_request(ws, *next, index, *access, request.token(), first_quote, pong, read_packet, send)) return;
      first_quote = false;
    }
  }

  // One quote request, with the fault it meets; false when the connection is to end.
  template <class Ws, class Read, class Send>
  bool answer_quote_request(Ws& ws, const Packet& quote, std::size_t index, const std::string& access,
                            const std::string& otp, bool first_quote, const bool& pong, Read& read_packet,
                            Send& send) {
    beast::error_code ec;
    pb::MultiSecurityRequest symbols;
    symbols.ParseFromString(quote.body);
    std::optional<QuoteFault> fault;
    {
      std::lock_guard lock(mutex);
      // Holds the latest request's symbols only, and is written before any fault acts, so an
      // unanswered request is on record too. The fault queue is shared by all connections: one
      // quote request takes one fault, whichever client sends it.
      seen[index].requested.assign(symbols.symbol().begin(), symbols.symbol().end());
      if (!faults.empty()) {
        fault = faults.front();
        faults.pop_front();
      }
    }
    if (fault == QuoteFault::close_under_request) return false;
    if (fault == QuoteFault::never_answer) {
      // The lock was released above, so other connections go on being served while this one hangs.
      hold();
      return false;
    }
    if (fault == QuoteFault::error_status) {
      pb::Error error;
      error.set_code(301602);
      // The error text carries this connection's real access token and one-time password wherever
      // the template has {token} and {otp}.
      error.set_msg(replace(replace(ERROR_TEMPLATE, "{token}", access), "{otp}", otp));
      send(packet(RESPONSE, QUOTE, quote.request_id, SERVER_ERROR, error.SerializeAsString()));
      hold();
      return false;
    }
    // Before the first quote reply the client must handle a ping and a heartbeat request. Its very
    // next packet has to be a heartbeat response with the same id and body; anything else leaves
    // the quote request unanswered until the fake stops.
    if (options.heartbeat_first && first_quote) {
      pb::Heartbeat beat;
      beat.set_timestamp(1'800'000'000'123);
      const std::string body = beat.SerializeAsString();
      ws.ping("are you there", ec);
      send(packet(REQUEST, HEARTBEAT, HEARTBEAT_ID, 0, body));
      auto echo = read_packet();  // the pong, if any, is seen on the way
      if (!echo || echo->type != RESPONSE || echo->command != HEARTBEAT || echo->request_id != HEARTBEAT_ID ||
          echo->body != body) {
        hold();
        return false;
      }
      record(index, [&](QuoteConnection& c) {
        c.heartbeat_answered = true;
        // True only if the pong came in before the echo, since the read above is what notices it.
        c.pong_seen = pong;
      });
    }
    // Of the faults handled here, gzip_body is the one that still gets a normal answer, only
    // compressed.
    send(packet(RESPONSE, QUOTE, quote.request_id, 0, answer_quotes(symbols), fault == QuoteFault::gzip_body));
    return true;
  }

  void accept_loop() {
    while (auto socket = accept_next()) {
      // The entry is added under the same lock and before the thread starts, so the index is valid
      // from the thread's first record and follows the order of acceptance.
      std::lock_guard lock(mutex);
      const std::size_t index = seen.size();
      seen.emplace_back();
      threads.emplace_back([this, index, s = std::move(*socket)]() mutable {
        serve_accepted(s, [&](auto& stream) { serve(stream, index); });
      });
    }
  }
};

FakeQuoteGateway::FakeQuoteGateway(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->listen(state_->options.tls, state_->options.port);
  // The port is already listening here, so url() and clients work as soon as the constructor
  // returns. The raw pointer is good for the thread's whole life because the destructor joins it
  // before the state goes.
  state_->accept_thread = std::thread([s = state_.get()] { s->accept_loop(); });
}

// Releasing the holds first sets the stop flag and frees hanging connections; the joins come
// after. A thread waiting in a read is not woken by this and ends when its client disconnects, so
// clients should be closed beforehand.
FakeQuoteGateway::~FakeQuoteGateway() {
  state_->release_holds();
  state_->stop_listening(state_->mutex);
}

std::string FakeQuoteGateway::url() const {
  return std::string(state_->options.tls ? "wss" : "ws") + "://127.0.0.1:" +
         std::to_string(state_->acceptor.local_endpoint().port()) + state_->options.path;
}

// Scripting a symbol again replaces its quote, from the next reply on, for open connections too.
void FakeQuoteGateway::script(std::string broker_symbol, ScriptedQuote quote) {
  std::lock_guard lock(state_->mutex);
  state_->scripted[std::move(broker_symbol)] = std::move(quote);
}

void FakeQuoteGateway::extra(std::string broker_symbol, ScriptedQuote quote) {
  std::lock_guard lock(state_->mutex);
  // A list and not a map, so one symbol can appear several times in a reply, even beside its
  // scripted quote.
  state_->extras.emplace_back(std::move(broker_symbol), std::move(quote));
}

void FakeQuoteGateway::fault(QuoteFault fault, int times) {
  std::lock_guard lock(state_->mutex);
  // Queued behind earlier faults; zero or negative times adds none.
  for (int i = 0; i < times; ++i) state_->faults.push_back(fault);
}

std::vector<QuoteConnection> FakeQuoteGateway::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

// Builds a reply's bytes without a running gateway: every symbol gets the same quote, with its
// timestamps as given.
std::string quote_reply_packet(std::uint32_t request_id, const std::vector<std::string>& symbols,
                               const ScriptedQuote& quote, bool zipped) {
  pb::SecurityQuoteResponse response;
  for (const auto& symbol : symbols) fill(response.add_secu_quote(), symbol, quote);
  return packet(RESPONSE, QUOTE, request_id, 0, response.SerializeAsString(), zipped);
}

}  // namespace fake_longbridge
