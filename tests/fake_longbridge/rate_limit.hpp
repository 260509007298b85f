// The broker's trade limit of one account, as its documentation gives it: at most 30 calls in any
// 30 seconds, at least 0.02 s apart. A call past it is answered HTTP 429 with code 429002 and not
// acted on. Every call that arrives counts, refused ones too.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

namespace fake_longbridge {

inline constexpr std::size_t LIMIT_CALLS = 30;
inline constexpr std::chrono::milliseconds LIMIT_WINDOW{30'000};
inline constexpr std::chrono::milliseconds LIMIT_SPACING{20};
inline constexpr std::string_view RATE_LIMITED_BODY =
    "{\"code\":429002,\"message\":\"api request is limited, please slow down request frequency and try again\"}";

class TradeLimit {
 public:
  // Milliseconds on a monotonic scale; none: the test program's paced time (support/paced_time.hpp),
  // which is the machine's steady clock where nothing is skipped.
  using Clock = std::function<std::chrono::milliseconds()>;

  // Whether the call arriving now is served.
  bool admit();
  void set_clock(Clock clock);
  // The browser tests run many days of calls in minutes: they shorten the window, and the least
  // spacing with it, by the same factor as the program's pacer (the calls stay 30 a window).
  void set_window(std::chrono::milliseconds window);

  std::size_t refused() const;
  // The most calls that arrived within any one window, and the least time between two calls.
  std::size_t peak_in_window() const;
  std::chrono::milliseconds least_spacing() const;

 private:
  std::chrono::milliseconds now() const;

  mutable std::mutex mutex_;
  Clock clock_;
  std::chrono::milliseconds window_ = LIMIT_WINDOW;
  std::chrono::milliseconds spacing_ = LIMIT_SPACING;
  std::vector<std::chrono::milliseconds> arrivals_;
  std::size_t refused_ = 0;
};

}  // namespace fake_longbridge
