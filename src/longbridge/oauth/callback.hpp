// The loopback listener that receives the browser's redirect after the user has answered the
// broker's authorization page.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/net.hpp"

namespace longbridge::callback {

inline constexpr std::uint16_t PORT = 60355;
inline constexpr std::size_t MAX_HEAD_BYTES = 8192;
inline constexpr std::size_t READ_PIECE_BYTES = 1024;
// Connections whose heads are read side by side.
inline constexpr std::size_t MAX_CONNECTIONS_READ = 8;

inline constexpr std::string_view PORT_UNAVAILABLE = "Longbridge OAuth callback port 60355 is unavailable";
inline constexpr std::string_view TIMED_OUT = "Longbridge OAuth authorization timed out";
inline constexpr std::string_view ACCEPT_FAILED = "Longbridge OAuth callback failed";
inline constexpr std::string_view INVALID = "Longbridge OAuth callback is invalid";
inline constexpr std::string_view BAD_PATH = "Longbridge OAuth callback path is invalid";
inline constexpr std::string_view STATE_MISMATCH = "Longbridge OAuth state mismatch";
inline constexpr std::string_view NOT_APPROVED = "Longbridge OAuth authorization was not approved";
inline constexpr std::string_view MISSING_CODE = "Longbridge OAuth callback is missing a code";

inline constexpr std::string_view COMPLETED_PAGE_MESSAGE =
    "Longbridge authorization completed. You can return to Ventorel Desktop.";
inline constexpr std::string_view FAILED_PAGE_MESSAGE =
    "Longbridge authorization was not completed. Return to Ventorel Desktop and try again.";

struct Limits {
  std::chrono::milliseconds wait{std::chrono::seconds(300)};         // from the browser's opening
  std::chrono::milliseconds per_connection{std::chrono::seconds(1)};  // to deliver a whole head
};

// A bound, listening socket on 127.0.0.1:PORT; closed when it goes.
class Listener {
 public:
  [[nodiscard]] static std::expected<Listener, std::string> bind();

  // Reads up to MAX_CONNECTIONS_READ connections side by side, each within its own time, until
  // one carries a callback with the state sent: its code, or why the callback failed. A callback
  // with another state gets the failed page and the wait goes on. The deadline is fixed when the
  // wait starts.
  [[nodiscard]] std::expected<std::string, std::string> wait_for_callback_with_timeouts(std::string_view state,
                                                                                      const Limits& limits);

 private:
  explicit Listener(net::Listener socket) : socket_(std::move(socket)) {}
  net::Listener socket_;
};

// The request target of one connection's whole head (up to and past its blank line), or none
// (not UTF-8, not a GET of the callback).
[[nodiscard]] std::optional<std::string> read_callback_target(std::string_view head);

[[nodiscard]] std::expected<std::string, std::string> parse_callback_target(std::string_view target,
                                                                          std::string_view expected_state);

// The whole reply written to the browser.
[[nodiscard]] std::string reply_bytes(bool completed);

}  // namespace longbridge::callback
