// The one HTTP layer of every request the program itself sends to Longbridge: a libcurl handle
// reset for each request, a 10-second limit on the whole exchange, the system's proxy settings
// and trust store. A read may ride a connection an earlier read left open; an order, a cancel or
// a token grant always opens its own and leaves none behind. Callers map the outcome to their own texts; nothing
// of libcurl's own error reaches them, so no token or code can leak through an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace longbridge::http {

inline constexpr std::string_view CLIENT_UNAVAILABLE = "Unable to initialize the Longbridge HTTP client";
inline constexpr std::chrono::milliseconds TOTAL_TIMEOUT{10'000};
// The largest body taken in; a longer one ends the transfer as a body that did not arrive whole.
// Every reply the program reads is far smaller.
inline constexpr std::size_t MAX_BODY_BYTES = 4 * 1024 * 1024;

struct Request {
  std::string method;  // "GET", "POST", "DELETE"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, in order
  std::string body;                                          // sent when not empty
};

enum class SendError {
  client_unavailable,  // no handle could be made: CLIENT_UNAVAILABLE
  not_sent,            // no response head arrived (connection, TLS, bad URL, the time limit)
};

struct Response {
  long status = 0;
  std::string body;
  // False when the head came but the body did not arrive whole (the time limit passed, the peer
  // went away, it was longer than MAX_BODY_BYTES). Bodies of statuses outside 200-299 are never
  // read: body stays empty.
  bool body_complete = true;
};

[[nodiscard]] std::expected<Response, SendError> send(const Request& request);
// The same within a shorter limit, for a request that runs inside a caller's own deadline.
[[nodiscard]] std::expected<Response, SendError> send(const Request& request, std::chrono::milliseconds limit);

// The header value of a bearer authorization.
[[nodiscard]] std::string bearer(std::string_view access_token);

// The broker's gateway sends a request to the data centre this header names, "ap" when it is
// missing; only the account's own data centre knows its token. A token of a US data-centre
// account begins with "us_". Every request that carries the access token carries the header too.
inline constexpr std::string_view REGION_HEADER = "x-dc-region";
// "us" for a token that begins with "us_", else "ap".
[[nodiscard]] std::string_view data_centre(std::string_view access_token);

#ifdef VRL_TEST_SEAMS
// Test builds only: trust this certificate authority file as well as the system's.
void trust_authority_for_tests(std::string pem_file);
// The file given above ("" when none), for the quote WebSocket's own TLS.
std::string authority_for_tests();
#endif

}  // namespace longbridge::http
