/*
 * Hands out turns one at a time, making each caller wait for the next free slot. A caller keeps
 * its Turn for the length of its request. turn() sleeps with the mutex released while in_flight_
 * keeps other callers out, and the Turn's destructor records the end time and wakes one waiter.
 * refused() sets the hold that next_slot() reads for the following call.
 */
#include "longbridge/http/pacer.hpp"

#include <algorithm>
#include <thread>
#include <utility>

namespace longbridge::http {

Pacer::Pacer(RateLimit limit) : limit_(limit) {}

Pacer::Turn::~Turn() {
  Pacer& p = pacer_;
  {
    std::lock_guard lock(p.mutex_);
    const auto end = p.clock_.now();
    p.ends_.push_back(end);
    while (p.ends_.size() > p.limit_.calls) p.ends_.pop_front();
    if (!refused_) p.refusals_in_a_row_ = 0;
    p.in_flight_ = false;
  }
  p.free_.notify_one();
}

std::chrono::milliseconds Pacer::Turn::refused() {
  Pacer& p = pacer_;
  std::lock_guard lock(p.mutex_);
  // Refusals in a row give 1, 2, 4, then 8 seconds; the inner cap keeps the shift small however
  // long the row gets.
  const auto hold = std::min(FIRST_REFUSAL_HOLD * (1u << std::min(p.refusals_in_a_row_, 3u)), MOST_REFUSAL_HOLD);
  p.hold_until_ = p.clock_.now() + hold;
  ++p.refusals_in_a_row_;
  refused_ = true;
  return hold;
}

std::chrono::steady_clock::time_point Pacer::next_slot() const {
  // With a burst of 6 and an interval of 1250 ms, six calls at about T push spread_due_ to T +
  // 7500 ms; less five intervals, the seventh may start at T + 1250 ms.
  auto slot = std::max(hold_until_, spread_due_ - limit_.interval() * static_cast<int>(limit_.burst - 1));
  if (!ends_.empty()) slot = std::max(slot, ends_.back() + limit_.spacing);
  if (ends_.size() >= limit_.calls) slot = std::max(slot, ends_[ends_.size() - limit_.calls] + limit_.window);
  return slot;
}

Pacer::Turn Pacer::turn() {
  std::unique_lock lock(mutex_);
  free_.wait(lock, [&] { return !in_flight_; });
  in_flight_ = true;
  // No other turn runs while this one waits, so the slot it waits for stays put.
  for (;;) {
    const auto now = clock_.now();
    const auto slot = next_slot();
    if (now >= slot) break;
    const auto clock = clock_;
    lock.unlock();
    // Rounded up, so a remainder under a millisecond does not become a zero sleep and a busy loop.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(slot - now);
    if (clock.sleep) clock.sleep(wait);
    else std::this_thread::sleep_for(wait);
    lock.lock();
  }
  // Counting from now after an idle spell keeps unused time from adding up to more than one burst.
  spread_due_ = std::max(spread_due_, clock_.now()) + limit_.interval();
  return Turn(*this);
}

std::chrono::steady_clock::time_point Pacer::now() const {
  std::unique_lock lock(mutex_);
  const auto clock = clock_;
  lock.unlock();
  return clock.now();
}

void Pacer::sleep(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mutex_);
  const auto clock = clock_;
  lock.unlock();
  if (clock.sleep) clock.sleep(duration);
  else std::this_thread::sleep_for(duration);
}

#ifdef VRL_TEST_SEAMS
void Pacer::set_clock(PaceClock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

void Pacer::reset() {
  std::lock_guard lock(mutex_);
  ends_.clear();
  hold_until_ = {};
  spread_due_ = {};
  refusals_in_a_row_ = 0;
}

void Pacer::set_limit(RateLimit limit) {
  std::lock_guard lock(mutex_);
  limit_ = limit;
  ends_.clear();
  hold_until_ = {};
  spread_due_ = {};
  refusals_in_a_row_ = 0;
}
#endif

Pacer& trade_pacer() {
  static Pacer& pacer = *new Pacer;  // never destroyed: requests may run at exit
  return pacer;
}

}  // namespace longbridge::http
