/*
 * Runs quote requests over a WebSocket that is opened and authenticated on first use.
 * QuoteContext::quotes() calls connect() once, which resolves the address and builds the stream,
 * and open() then takes it through TCP, optional TLS, the upgrade and the authentication. After
 * that each request is a send_frame() followed by an await_response() with the same id, on the
 * stream, id counter and password held in Impl. Failures travel up as Error values whose kind is
 * kept, and the retry wrapper at the end starts again with a new context only for a closed
 * connection.
 */
#include "longbridge/quote/client.hpp"

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <utility>

#include "base/url.hpp"
#include "longbridge/http/http.hpp"
#include "longbridge/oauth/token.hpp"
#include "longbridge/quote/byte_stream.hpp"
#include "longbridge/quote/wire.hpp"

namespace longbridge::quote {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Done = std::expected<void, Error>;

// A failure that is neither a close nor a silence.
std::unexpected<Error> fault(std::string text) { return std::unexpected(Error{ErrorKind::failed, std::move(text)}); }

// The time the quote service may take over one request, written into its header.
constexpr std::uint16_t REQUEST_TIMEOUT_MS = 10'000;

// A value that can stand in an HTTP header as it is: visible ASCII, nothing that ends a line.
bool header_safe(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x21 || c > 0x7e) return false;
  // An empty value passes the loop untouched, so it is refused here.
  return !value.empty();
}

// For a host parsed as [::1] with port 8443, `host` is ::1 while `host_header` is [::1]:8443, so
// the two are not interchangeable.
struct Endpoint {
  bool tls = false;
  std::string host;         // for resolving, certificate checks and SNI
  std::string port;
  std::string host_header;  // as the Host header writes it
  std::string target;       // path and the handshake query
};

std::expected<Endpoint, std::string> endpoint_of(std::string_view quote_url) {
  const auto parsed = url::parse(quote_url);
  if (!parsed || (parsed->scheme != "ws" && parsed->scheme != "wss") || !parsed->host || parsed->host->empty())
    return std::unexpected("quote service address is not a ws or wss URL");
  Endpoint e;
  e.tls = parsed->scheme == "wss";
  // The scheme's default port is used for connecting only; the Host header carries a port just
  // when the URL names one.
  e.port = parsed->port ? std::to_string(*parsed->port) : (e.tls ? "443" : "80");
  e.host_header = *parsed->host + (parsed->port ? ":" + e.port : "");
  e.host = *parsed->host;
  // The resolver and the certificate check take an IPv6 address without brackets: [::1] has five
  // characters, and the three from index 1 are ::1.
  if (e.host.starts_with('[')) e.host = e.host.substr(1, e.host.size() - 2);
  // The URL's own query stays in front: a query of a=1 gives the path, then ?a=1& and the
  // handshake query.
  e.target = parsed->pathname() + "?";
  if (parsed->query && !parsed->query->empty()) e.target += *parsed->query + "&";
  e.target += wire::HANDSHAKE_QUERY;
  return e;
}

// Never negative, and rounded down: 1.9 ms left gives 1, and 0.5 ms gives 0, which
// one_time_password() treats as out of time.
std::chrono::milliseconds time_left(Deadline deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
}

// A password good for one authentication of one connection, asked in the time that is left.
std::expected<std::string, std::string> one_time_password(const ClientConfig& config) {
  const auto left = time_left(config.deadline);
  if (left.count() <= 0) return std::unexpected("one-time password request ran out of time");
  return longbridge::one_time_password(config.api_base_url, config.oauth.access_token, left);
}

// The text of a response whose status is not 0. The service's own words may quote what it was
// sent, so the one-time password is taken out of them here.
std::string status_text(std::string_view step, const wire::Packet& packet, std::string_view otp) {
  // A body that does not decode leaves the status alone in the text. Redaction comes last, over
  // the joined text, so it also covers the service's message.
  std::string text = std::string(step) + " answered status " + std::to_string(packet.status);
  if (const auto reply = decode_error_reply(packet.body))
    text += ": code " + std::to_string(reply->code) + ": " + reply->message;
  return redacted(std::move(text), otp);
}

using Ws = websocket::stream<ByteStream>;

// How a connection that ended under a request is reported. The stream's own idle time-out (the
// keep-alive found the service silent) closes it too, but that is a silent service, which a
// fresh connection would most likely meet again.
std::unexpected<Error> ended(const beast::error_code& ec) {
  // Every other error becomes `closed` whatever its cause, and that is the kind that earns a
  // retry.
  if (ec == beast::error::timeout) return std::unexpected(Error{ErrorKind::silent, std::string(SERVICE_SILENT)});
  return std::unexpected(Error{ErrorKind::closed, std::string(CLIENT_CLOSED)});
}

// The buffer only points at `frame`, so the string must live until the write completes. Callers
// may pass a temporary, because it lasts to the end of their co_await expression.
awaitable<Done> send_frame(Ws& ws, const std::string& frame) {
  beast::error_code ec;
  co_await ws.async_write(asio::buffer(frame), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return ended(ec);
  co_return Done{};
}

// Reads until the response to `request_id` arrives, answering the service's heartbeats on the
// way. A connection that ends here loses the request with it.
awaitable<std::expected<wire::Packet, Error>> await_response(Ws& ws, std::uint32_t request_id) {
  // Nothing reads the stream between requests, so the service's heartbeats are answered only while
  // this loop runs.
  beast::flat_buffer buffer;
  for (;;) {
    // async_read appends to the buffer; without the clear, the next message would be decoded with
    // the previous one still in front of it.
    buffer.clear();
    beast::error_code ec;
    co_await ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return ended(ec);
    const auto data = buffer.cdata();
    auto packet = wire::decode_packet(std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (!packet) co_return fault("quote service sent a broken packet: " + packet.error());
    // The type is checked as well as the id, since a request from the service may carry the same
    // number as ours.
    if (packet->type == wire::PacketType::response && packet->request_id == request_id) co_return std::move(*packet);
    // The reply repeats the heartbeat's id and body. The loop then goes back to reading, as the
    // awaited response is still to come.
    if (packet->type == wire::PacketType::request && packet->command == wire::CMD_HEARTBEAT) {
      auto sent = co_await send_frame(
          ws, wire::encode_response(wire::CMD_HEARTBEAT, packet->request_id, wire::STATUS_SUCCESS, packet->body));
      if (!sent) co_return std::unexpected(sent.error());
    }
    // Pushes (nothing is subscribed) and answers to nothing asked for are not this request's.
  }
}

// Parses the text only, with no name lookup; an IPv6 address must come without its brackets.
bool is_ip_address(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

std::string redacted(std::string text, std::string_view secret) {
  constexpr std::string_view mark = "[redacted]";
  // An empty string is found at every position, so the loop below would insert marks without end.
  if (secret.empty()) return text;
  // The search goes on behind the inserted mark, so a secret that is part of the mark cannot match
  // again. With "red" in "xred", the text becomes "x[redacted]" and the next search starts at 1 +
  // 10 = 11, its end.
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mark.size()))
    text.replace(at, secret.size(), mark);
  return text;
}

std::expected<OAuthContext, std::string> build_oauth_context(std::string_view client_id,
                                                             const SessionOAuthStorage& storage, std::int64_t now_unix) {
  const auto loaded = storage.load(client_id);
  if (!loaded) return std::unexpected("the token store holds no token for this client");
  if (loaded->access_token.empty()) return std::unexpected("the token store holds no access token");
  if (!header_safe(loaded->access_token)) return std::unexpected("the access token cannot be sent as a header value");
  // A negative time skips the expiry check; cast to unsigned it would be huge and make nearly any
  // token look expired. A token is already expired in its last second: with expires_at 1000, a
  // time of 999 passes and 1000 does not.
  if (now_unix >= 0 && loaded->expires_at <= static_cast<std::uint64_t>(now_unix))
    return std::unexpected("the access token has expired");
  return OAuthContext{std::string(client_id), loaded->access_token, loaded->expires_at};
}

// The QuoteContext constructor fills these members by position, so a new or moved one must be
// changed there too. Members are destroyed in reverse order, so the stream goes before the TLS
// context it was built from.
struct QuoteContext::Impl {
  // Held by reference, so the io_context must outlive the context; the configuration is a copy.
  asio::io_context& io;
  ClientConfig config;
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<Ws> ws;
  // Kept after the authentication so that status_text() can take it out of later error texts as
  // well.
  std::string otp;
  // Shared by the authentication and the quote requests: on a first connection that succeeds, the
  // authentication takes 1 and the first quote request 2.
  std::uint32_t next_request_id = 1;
  bool authenticated = false;

  awaitable<Done> connect();

  awaitable<Done> open(Ws& ws, const Endpoint& endpoint, const tcp::resolver::results_type& addresses);

  awaitable<Reply> request_quotes(Ws& ws, const std::vector<std::string>& broker_symbols);
};

awaitable<Done> QuoteContext::Impl::open(Ws& ws, const Endpoint& endpoint,
                                         const tcp::resolver::results_type& addresses) {
  beast::error_code ec;
  auto& socket = ws.next_layer().tcp();
  // The resolved addresses are tried in turn until one connects.
  co_await socket.async_connect(addresses, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return fault("unable to connect to the quote service: " + ec.message());
  if (auto* tls_stream = ws.next_layer().tls()) {
    auto& stream = *tls_stream;
    // A name is sent for the server to pick its certificate; an address may not be (RFC 6066).
    if (!is_ip_address(endpoint.host) && !SSL_set_tlsext_host_name(stream.native_handle(), endpoint.host.c_str()))
      co_return fault("unable to set up TLS for the quote service");
    // Both settings must precede the handshake. Without verify_peer, a client handshake would go
    // through even if the certificate failed the check against the host name.
    stream.set_verify_mode(asio::ssl::verify_peer);
    stream.set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return fault("TLS with the quote service failed: " + ec.message());
  }
  // From here the WebSocket's own timeouts apply; the caller's deadline bounds everything.
  socket.expires_never();
  // The start values are 30 seconds for the handshake, no idle limit and no pings; a keep_alive of
  // zero or less leaves them so. With one set, an expired idle limit ends the pending read with
  // beast::error::timeout, which ended() reports as silent.
  websocket::stream_base::timeout timeouts{std::chrono::seconds(30), websocket::stream_base::none(), false};
  if (config.keep_alive.count() > 0) {
    timeouts.idle_timeout = config.keep_alive;
    timeouts.keep_alive_pings = true;
  }
  ws.set_option(timeouts);
  // The upgrade goes to the account's own data centre, as every REST call does.
  ws.set_option(websocket::stream_base::decorator(
      [region = std::string(http::data_centre(config.oauth.access_token))](websocket::request_type& request) {
        // The stream keeps this function and calls it during the handshake below, so the region is
        // captured as a string of its own.
        request.set(beast::string_view(http::REGION_HEADER.data(), http::REGION_HEADER.size()), region);
      }));
  // Packets are raw bytes. In text mode, the stream's default, a message must be valid UTF-8.
  ws.binary(true);
  websocket::response_type response;
  // `response` receives the server's HTTP answer, so a declined upgrade can be reported with its
  // status.
  co_await ws.async_handshake(response, endpoint.host_header, endpoint.target, asio::redirect_error(use_awaitable, ec));
  if (ec == websocket::error::upgrade_declined)
    co_return fault("quote service declined the WebSocket with HTTP " + std::to_string(response.result_int()));
  if (ec) co_return fault("quote service WebSocket handshake failed: " + ec.message());

  const std::uint32_t id = next_request_id++;
  auto sent = co_await send_frame(
      ws, wire::encode_request(wire::CMD_AUTH, id, REQUEST_TIMEOUT_MS, encode_auth_request(otp, config.overnight)));
  // The error is passed on with its kind, so a connection that closes during authentication can be
  // retried like one that closes under a quote request.
  if (!sent) co_return std::unexpected(sent.error());
  auto answer = co_await await_response(ws, id);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status != wire::STATUS_SUCCESS) co_return fault(status_text("authentication", *answer, otp));
  if (!decode_auth_response(answer->body)) co_return fault("authentication reply could not be decoded");
  co_return Done{};
}

awaitable<Done> QuoteContext::Impl::connect() {
  // The address is checked first, so a bad URL fails before a one-time password is requested.
  const auto endpoint = endpoint_of(config.quote_url);
  if (!endpoint) co_return fault(endpoint.error());
  // Blocking, but given only the time left before the caller's deadline.
  auto password = one_time_password(config);
  if (!password) co_return fault(password.error());
  otp = std::move(*password);

  tcp::resolver resolver(io);
  beast::error_code ec;
  const auto addresses =
      co_await resolver.async_resolve(endpoint->host, endpoint->port, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return fault("unable to find the quote service: " + ec.message());
  if (!endpoint->tls) {
    // With io alone ByteStream is built for plain TCP; with a TLS context as second argument, as
    // further down, it is built for TLS. open() tells the two apart by asking the stream.
    ws = std::make_unique<Ws>(io);
    co_return co_await open(*ws, *endpoint, addresses);
  }
  tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  // Peer verification needs these authorities; with none loaded, no server certificate could be
  // traced to a trusted issuer.
  tls->set_default_verify_paths(ec);
  if (ec) co_return fault("unable to load the system's trusted certificates");
#ifdef VRL_TEST_SEAMS
  if (const auto extra = http::authority_for_tests(); !extra.empty()) tls->load_verify_file(extra, ec);
  if (ec) co_return fault("unable to load the test certificate authority");
#endif
  ws = std::make_unique<Ws>(io, *tls);
  co_return co_await open(*ws, *endpoint, addresses);
}

// Needs a stream that connect() has already authenticated.
awaitable<Reply> QuoteContext::Impl::request_quotes(Ws& ws, const std::vector<std::string>& broker_symbols) {
  const std::uint32_t id = next_request_id++;
  auto sent = co_await send_frame(ws, wire::encode_request(wire::CMD_QUERY_SECURITY_QUOTE, id, REQUEST_TIMEOUT_MS,
                                                           encode_quote_request(broker_symbols)));
  if (!sent) co_return std::unexpected(sent.error());
  auto answer = co_await await_response(ws, id);
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status != wire::STATUS_SUCCESS) co_return fault(status_text("quote request", *answer, otp));
  auto records = decode_quote_response(answer->body);
  if (!records) co_return fault(std::move(records.error()));
  co_return std::move(*records);
}

QuoteContext::QuoteContext(asio::io_context& io, const ClientConfig& config)
    : impl_(std::make_unique<Impl>(Impl{io, config, {}, {}, {}, 1, false})) {}

QuoteContext::~QuoteContext() = default;

// Calls on one context must be awaited one after another: they share one stream, which allows one
// pending read and one pending write at a time. The symbols are held by reference and must outlive
// the call.
awaitable<Reply> QuoteContext::quotes(const std::vector<std::string>& broker_symbols) {
  // Checked before connecting, so an oversized list costs no connection: 500 symbols pass, 501
  // fail.
  if (broker_symbols.size() > MAX_SYMBOLS_PER_REQUEST)
    co_return fault("a quote request holds at most " + std::to_string(MAX_SYMBOLS_PER_REQUEST) + " symbols");
  if (!impl_->authenticated) {
    auto connected = co_await impl_->connect();
    if (!connected) co_return std::unexpected(connected.error());
    // Set only after success, so a failed connect() is attempted afresh by the next call.
    impl_->authenticated = true;
  }
  co_return co_await impl_->request_quotes(*impl_->ws, broker_symbols);
}

bool should_retry_quote_request(const Error& error) { return error.kind == ErrorKind::closed; }

namespace {

awaitable<Reply> run_on_fresh_context(asio::io_context& io, const ClientConfig& config,
                                      const std::vector<std::string>& symbols, const QuoteRequest& request) {
  // The context lives in this coroutine's frame, so awaiting the request here keeps the connection
  // open for its duration and closes it before the caller sees the result.
  QuoteContext context(io, config);
  co_return co_await request(context, symbols);
}

}  // namespace

// The symbols are shared and the request is copied, so both last through the pause; io and config
// are references and must outlive the whole operation.
awaitable<Reply> request_with_one_fresh_context_retry(asio::io_context& io, const ClientConfig& config,
                                                      std::shared_ptr<const std::vector<std::string>> symbols,
                                                      std::chrono::milliseconds pause, QuoteRequest request) {
  Reply first = co_await run_on_fresh_context(io, config, *symbols, request);
  if (first || !should_retry_quote_request(first.error())) co_return first;
  asio::steady_timer timer(io, pause);
  beast::error_code ec;
  // The wait's error is not examined: a cancelled timer just brings the second attempt forward.
  co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
  // The second run repeats everything, including the one-time password, since a password serves a
  // single authentication.
  co_return co_await run_on_fresh_context(io, config, *symbols, request);
}

}  // namespace longbridge::quote
