// The broker's trade limit, kept on our side: at most 30 calls in any 30 seconds per account, at
// least 0.02 s apart (past that it answers HTTP 429). Every trade and asset request of the
// account takes its turn here, whichever command sends it, so a run, a snapshot, the page's
// polls and a reconciliation share one count. Pacing, not resending, is what keeps inside the
// limit: once 30 calls fall in a window the next slot can be seconds away.
//
// A call counts from its start to its end: the broker counts it somewhere in between, so a call
// starts only 30 s after the end of the 30th call before it and 0.02 s after the end of the last,
// which keeps inside the limit whatever the network's delay.
//
// Within that hard rule the calls are spread: a few may go at once (a snapshot's three reads and
// the order around them), the rest one per 1.25 s, so that any 30 s hold at most 6 + 24 calls and
// the window never fills. A window filled at once would stall every call for up to 30 s, which a
// fill wait or a wait for a position to show cannot afford.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace longbridge::http {

struct RateLimit {
  std::size_t calls = 30;
  std::chrono::milliseconds window{30'000};
  std::chrono::milliseconds spacing{20};
  std::size_t burst = 6;  // calls that may go at once; the rest are spread over the window

  // One call per this much once the burst is spent: the window's calls beyond the burst.
  [[nodiscard]] constexpr std::chrono::milliseconds interval() const {
    return window / static_cast<std::chrono::milliseconds::rep>(calls - burst);
  }
};
inline constexpr RateLimit TRADE_LIMIT{};

// After a 429 the broker has counted calls we did not see (another client of the account): the
// next call holds back this long, doubling with every refusal in a row up to the most.
inline constexpr std::chrono::milliseconds FIRST_REFUSAL_HOLD{1000};
inline constexpr std::chrono::milliseconds MOST_REFUSAL_HOLD{8000};

// Where the pacer reads the time and waits; tests hand in a clock that moves only when it waits.
struct PaceClock {
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<void(std::chrono::milliseconds)> sleep;  // none: the calling thread sleeps
};

class Pacer {
 public:
  explicit Pacer(RateLimit limit = TRADE_LIMIT);

  // The account's turn: taken when one more call keeps inside the limit, held until the call has
  // ended. Turns are handed out one at a time.
  class Turn {
   public:
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    // The broker answered 429: the calls after this one hold back, for the time given.
    std::chrono::milliseconds refused();

   private:
    friend class Pacer;
    explicit Turn(Pacer& pacer) : pacer_(pacer) {}
    Pacer& pacer_;
    bool refused_ = false;
  };

  [[nodiscard]] Turn turn();
  [[nodiscard]] std::chrono::steady_clock::time_point now() const;
  void sleep(std::chrono::milliseconds duration) const;

#ifdef VRL_TEST_SEAMS
  void set_clock(PaceClock clock);
  // Another limit, every call forgotten: a browser test shortens the window as its fake does.
  void set_limit(RateLimit limit);
  // Forgets every call, as a new process would.
  void reset();
#endif

 private:
  std::chrono::steady_clock::time_point next_slot() const;

  RateLimit limit_;
  PaceClock clock_;
  mutable std::mutex mutex_;
  std::condition_variable free_;
  bool in_flight_ = false;
  std::deque<std::chrono::steady_clock::time_point> ends_;  // the last `calls` calls' ends
  std::chrono::steady_clock::time_point hold_until_{};
  // When the next call would be due if calls went one per interval; up to `burst - 1` intervals
  // may be taken ahead.
  std::chrono::steady_clock::time_point spread_due_{};
  unsigned refusals_in_a_row_ = 0;
};

// The one pacer of the Longbridge account. The process holds one session at a time, and a new
// authorization may well be the same account at the broker, so the count carries over.
[[nodiscard]] Pacer& trade_pacer();

}  // namespace longbridge::http
