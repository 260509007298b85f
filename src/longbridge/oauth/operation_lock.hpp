// The one lock every Longbridge command holds for its whole run, granted first come, first served.
#pragma once

#include <cstddef>

namespace longbridge::operation_lock {

// Held from construction to destruction; waits without a limit, in the order callers asked.
class Guard {
 public:
  Guard();
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  unsigned long long ticket_;
};

// Held by whoever answers a Longbridge command (the command table) from before the command runs
// until its answer has been handed on. A Guard that ends on this thread meanwhile passes the lock
// on only when the hold ends, so a command that queued behind it answers after it: a disconnect
// never reaches the page before the connect it waited for.
class AnswerHold {
 public:
  AnswerHold();
  ~AnswerHold();
  AnswerHold(const AnswerHold&) = delete;
  AnswerHold& operator=(const AnswerHold&) = delete;

 private:
  AnswerHold* outer_;
  unsigned held_back_ = 0;
  friend class Guard;
};

#ifdef VRL_TEST_SEAMS
// Test builds only: how many callers hold the lock or wait for it.
[[nodiscard]] std::size_t held_or_waiting();
#endif

}  // namespace longbridge::operation_lock
