// Our quote client of the broker's quote service. One quote context is one connection: a fresh
// one-time password from the REST API, the WebSocket with the protocol's handshake query, the
// authentication (overnight quotes asked for when the configuration says so), then requests.
// The connection lives on the caller's io_context and ends when the context is dropped.
#pragma once

#include <utility>  // boost/asio/awaitable.hpp uses std::exchange without it

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "longbridge/oauth/session.hpp"
#include "longbridge/quote/messages.hpp"

namespace longbridge::quote {

// The text of a connection that closed under a request.
inline constexpr std::string_view CLIENT_CLOSED = "client is closed";
// The text of a service the client's own keep-alive gave up on.
inline constexpr std::string_view SERVICE_SILENT = "quote service stopped answering";
// The protocol's limit of symbols in one quote request.
inline constexpr std::size_t MAX_SYMBOLS_PER_REQUEST = 500;

// `text` with every occurrence of `secret` replaced by "[redacted]"; an empty secret replaces
// nothing.
[[nodiscard]] std::string redacted(std::string text, std::string_view secret);

// The token the client works with, taken from the token store once per read.
struct OAuthContext {
  std::string client_id;
  std::string access_token;
  std::uint64_t expires_at = 0;  // Unix seconds
};

// Fails when the store holds no usable access token for the client id; the client never obtains
// a token of its own.
[[nodiscard]] std::expected<OAuthContext, std::string> build_oauth_context(std::string_view client_id,
                                                                         const SessionOAuthStorage& storage,
                                                                         std::int64_t now_unix);

using Deadline = std::chrono::steady_clock::time_point;

struct ClientConfig {
  OAuthContext oauth;
  std::string api_base_url;  // the one-time password comes from here
  std::string quote_url;     // ws:// or wss://
  bool overnight = true;
  // The whole work of the contexts made from this configuration ends by then: a blocking step
  // (the one-time password) is given only the time that is left.
  Deadline deadline = Deadline::max();
  // Silence after which the client pings; silence as long again after the ping closes the
  // connection as dead.
  std::chrono::milliseconds keep_alive{6000};
};

// What a failed request met. The retry and the caller branch on the kind; the text is for people.
enum class ErrorKind {
  closed,  // the connection closed under the request (CLIENT_CLOSED): a fresh one may serve it
  silent,  // the keep-alive found the service silent (SERVICE_SILENT): a time-out, never retried
  failed,  // anything else, never retried
};

struct Error {
  ErrorKind kind = ErrorKind::failed;
  std::string text;
};

using Reply = std::expected<std::vector<SecurityQuote>, Error>;

// One connection of the client. Made without I/O; the first request connects and authenticates.
// Dropping it closes the connection.
class QuoteContext {
 public:
  QuoteContext(boost::asio::io_context& io, const ClientConfig& config);
  ~QuoteContext();
  QuoteContext(const QuoteContext&) = delete;
  QuoteContext& operator=(const QuoteContext&) = delete;

  // The quotes of the broker symbols, in one request.
  boost::asio::awaitable<Reply> quotes(const std::vector<std::string>& broker_symbols);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The request run on each fresh context.
using QuoteRequest = std::function<boost::asio::awaitable<Reply>(QuoteContext&, const std::vector<std::string>&)>;

// True only for a connection that closed under the request.
[[nodiscard]] bool should_retry_quote_request(const Error& error);

// Runs the request on a new context; when should_retry_quote_request says so, waits the pause
// and runs it once more on another new context, whose outcome is final. The first context is
// dropped before the pause, so at most one connection is open at a time.
boost::asio::awaitable<Reply> request_with_one_fresh_context_retry(
    boost::asio::io_context& io, const ClientConfig& config, std::shared_ptr<const std::vector<std::string>> symbols,
    std::chrono::milliseconds pause, QuoteRequest request);

}  // namespace longbridge::quote
