#include "longbridge/quote/client.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <variant>

#include "longbridge/http.hpp"
#include "longbridge/quote/stream.hpp"
#include "longbridge/quote/wire.hpp"
#include "longbridge/quotes.hpp"
#include "base/url.hpp"

namespace longbridge::quote {
namespace {

using namespace detail;
using asio::awaitable;
using asio::use_awaitable;

// A value that can stand in an HTTP header as it is: visible ASCII, nothing that ends a line.
bool header_safe(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x21 || c > 0x7e) return false;
  return !value.empty();
}

std::expected<Endpoint, std::string> endpoint_of(std::string_view quote_url) {
  const auto parsed = url::parse(quote_url);
  if (!parsed || (parsed->scheme != "ws" && parsed->scheme != "wss") || !parsed->host || parsed->host->empty())
    return std::unexpected("quote service address is not a ws or wss URL");
  Endpoint e;
  e.tls = parsed->scheme == "wss";
  e.port = parsed->port ? std::to_string(*parsed->port) : (e.tls ? "443" : "80");
  e.host_header = *parsed->host + (parsed->port ? ":" + e.port : "");
  e.host = *parsed->host;
  if (e.host.starts_with('[')) e.host = e.host.substr(1, e.host.size() - 2);
  e.target = parsed->pathname() + "?";
  if (parsed->query && !parsed->query->empty()) e.target += *parsed->query + "&";
  e.target += wire::HANDSHAKE_QUERY;
  return e;
}

std::chrono::milliseconds time_left(Deadline deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (deadline <= now) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
}

// GET /v1/socket/token: a password good for one authentication of one connection.
std::expected<std::string, std::string> one_time_password(const ClientConfig& config) {
  const auto left = time_left(config.deadline);
  if (left.count() <= 0) return std::unexpected("one-time password request ran out of time");
  const http::Request request{"GET",
                              config.api_base_url + "/v1/socket/token",
                              {{"Authorization", http::bearer(config.oauth.access_token)},
                               {"Content-Type", "application/json; charset=utf-8"}},
                              ""};
  const auto sent = http::send(request, left);
  if (!sent) {
    if (sent.error() == http::SendError::client_unavailable) return std::unexpected(std::string(http::CLIENT_UNAVAILABLE));
    return std::unexpected("one-time password request got no answer");
  }
  if (sent->status != 200)
    return std::unexpected("one-time password request failed with HTTP " + std::to_string(sent->status));
  if (!sent->body_complete) return std::unexpected("one-time password reply was cut short");
  const auto json = nlohmann::json::parse(sent->body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::unexpected("one-time password reply is not JSON");
  const auto code = json.find("code");
  if (code == json.end() || !code->is_number_integer()) return std::unexpected("one-time password reply has no code");
  if (code->get<std::int64_t>() != 0)
    return std::unexpected("one-time password request was refused with code " + std::to_string(code->get<std::int64_t>()));
  const auto data = json.find("data");
  if (data == json.end() || !data->is_object()) return std::unexpected("one-time password reply has no data");
  const auto otp = data->find("otp");
  if (otp == data->end() || !otp->is_string() || otp->get_ref<const std::string&>().empty())
    return std::unexpected("one-time password reply has no password");
  return otp->get<std::string>();
}

}  // namespace

std::string redacted(std::string text, std::string_view secret) {
  constexpr std::string_view mark = "[redacted]";
  if (secret.empty()) return text;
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
  if (now_unix >= 0 && loaded->expires_at <= static_cast<std::uint64_t>(now_unix))
    return std::unexpected("the access token has expired");
  return OAuthContext{std::string(client_id), loaded->access_token, loaded->expires_at};
}

struct QuoteContext::Impl {
  asio::io_context& io;
  std::unique_ptr<asio::ssl::context> tls;
  std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
  Connection connection;
  bool authenticated = false;

  awaitable<Done> connect();
};

awaitable<Done> QuoteContext::Impl::connect() {
  const auto endpoint = endpoint_of(connection.config.quote_url);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  // Blocking, but given only the time left before the caller's deadline.
  auto password = one_time_password(connection.config);
  if (!password) co_return std::unexpected(password.error());
  connection.otp = std::move(*password);

  tcp::resolver resolver(io);
  beast::error_code ec;
  const auto addresses =
      co_await resolver.async_resolve(endpoint->host, endpoint->port, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return std::unexpected("unable to find the quote service: " + ec.message());
  if (!endpoint->tls) {
    auto& stream = ws.emplace<std::unique_ptr<PlainWs>>(std::make_unique<PlainWs>(io));
    co_return co_await open(*stream, connection, *endpoint, addresses);
  }
  tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->set_default_verify_paths(ec);
  if (ec) co_return std::unexpected(std::string("unable to load the system's trusted certificates"));
#ifdef VRL_TEST_SEAMS
  if (const auto extra = http::authority_for_tests(); !extra.empty()) tls->load_verify_file(extra, ec);
  if (ec) co_return std::unexpected(std::string("unable to load the test certificate authority"));
#endif
  auto& stream = ws.emplace<std::unique_ptr<TlsWs>>(std::make_unique<TlsWs>(io, *tls));
  co_return co_await open(*stream, connection, *endpoint, addresses);
}

QuoteContext::QuoteContext(asio::io_context& io, const ClientConfig& config)
    : impl_(std::make_unique<Impl>(Impl{io, {}, {}, Connection{config, {}, 1}, false})) {}

QuoteContext::~QuoteContext() = default;

awaitable<Reply> QuoteContext::quotes(const std::vector<std::string>& broker_symbols) {
  if (broker_symbols.size() > MAX_SYMBOLS_PER_REQUEST)
    co_return std::unexpected("a quote request holds at most " + std::to_string(MAX_SYMBOLS_PER_REQUEST) + " symbols");
  if (!impl_->authenticated) {
    auto connected = co_await impl_->connect();
    if (!connected) co_return std::unexpected(connected.error());
    impl_->authenticated = true;
  }
  if (auto* plain = std::get_if<std::unique_ptr<PlainWs>>(&impl_->ws))
    co_return co_await request_quotes(**plain, impl_->connection, broker_symbols);
  co_return co_await request_quotes(*std::get<std::unique_ptr<TlsWs>>(impl_->ws), impl_->connection, broker_symbols);
}

namespace {

awaitable<Reply> run_on_fresh_context(asio::io_context& io, const ClientConfig& config,
                                      const std::vector<std::string>& symbols, const QuoteRequest& request) {
  QuoteContext context(io, config);
  co_return co_await request(context, symbols);
}

}  // namespace

awaitable<Reply> request_with_one_fresh_context_retry(asio::io_context& io, const ClientConfig& config,
                                                      std::shared_ptr<const std::vector<std::string>> symbols,
                                                      std::chrono::milliseconds pause, QuoteRequest request) {
  Reply first = co_await run_on_fresh_context(io, config, *symbols, request);
  if (first || !quotes::should_retry_quote_request(first.error())) co_return first;
  asio::steady_timer timer(io, pause);
  beast::error_code ec;
  co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
  co_return co_await run_on_fresh_context(io, config, *symbols, request);
}

}  // namespace longbridge::quote
