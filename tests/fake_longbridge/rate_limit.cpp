/*
 * Keeps the arrival time of each call in one list and judges a new call against the earlier
 * entries. admit() does the judging and appending; the statistics are worked out from the same
 * list on request. One mutex guards the list, the clock and both limits.
 */
#include "fake_longbridge/rate_limit.hpp"

#include <algorithm>

#include "support/paced_time.hpp"

namespace fake_longbridge {

std::chrono::milliseconds TradeLimit::now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(test_support::paced_time::now().time_since_epoch());
}

bool TradeLimit::admit() {
  std::lock_guard lock(mutex_);
  const auto at = now();
  std::size_t in_window = 0;
  // Walks back from the newest and stops at the first arrival outside; one exactly window_ old no
  // longer counts.
  for (auto it = arrivals_.rbegin(); it != arrivals_.rend() && at - *it < window_; ++it) ++in_window;
  const bool too_close = !arrivals_.empty() && at - arrivals_.back() < spacing_;
  arrivals_.push_back(at);
  if (in_window >= LIMIT_CALLS || too_close) {
    ++refused_;
    return false;
  }
  return true;
}

void TradeLimit::set_clock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

void TradeLimit::set_window(std::chrono::milliseconds window) {
  std::lock_guard lock(mutex_);
  // Multiplying before dividing keeps the fraction: a 3,000 ms window gives 20 * 3000 / 30000 = 2
  // ms. Below 1,500 ms the result is 0.
  spacing_ = LIMIT_SPACING * window.count() / LIMIT_WINDOW.count();
  window_ = window;
}

std::size_t TradeLimit::refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

std::size_t TradeLimit::peak_in_window() const {
  std::lock_guard lock(mutex_);
  std::size_t peak = 0;
  for (std::size_t first = 0, last = 0; last < arrivals_.size(); ++last) {
    while (arrivals_[last] - arrivals_[first] >= window_) ++first;
    peak = std::max(peak, last - first + 1);
  }
  return peak;
}

std::chrono::milliseconds TradeLimit::least_spacing() const {
  std::lock_guard lock(mutex_);
  // Stays at max() when fewer than two calls have arrived.
  auto least = std::chrono::milliseconds::max();
  for (std::size_t i = 1; i < arrivals_.size(); ++i) least = std::min(least, arrivals_[i] - arrivals_[i - 1]);
  return least;
}

}  // namespace fake_longbridge
