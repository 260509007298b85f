#include "longbridge/oauth/operation_lock.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace longbridge::operation_lock {
namespace {

// A ticket lock: a plain mutex hands itself to whichever waiter wakes first, this one to the
// caller that asked first.
struct Lock {
  std::mutex mutex;
  std::condition_variable turn;
  unsigned long long next_ticket = 0;
  unsigned long long serving = 0;
};

Lock& LOCK() {
  static Lock lock;
  return lock;
}

// The hold of the answer being made on this thread, if any.
thread_local AnswerHold* current_hold = nullptr;

void pass_on(unsigned turns) {
  if (turns == 0) return;
  Lock& lock = LOCK();
  {
    std::lock_guard held(lock.mutex);
    lock.serving += turns;
  }
  lock.turn.notify_all();
}

}  // namespace

Guard::Guard() {
  // A turn this thread still holds back would be waited for by this very thread.
  if (current_hold != nullptr) pass_on(std::exchange(current_hold->held_back_, 0));
  Lock& lock = LOCK();
  std::unique_lock held(lock.mutex);
  ticket_ = lock.next_ticket++;
  lock.turn.wait(held, [&] { return lock.serving == ticket_; });
}

Guard::~Guard() {
  if (current_hold != nullptr) {
    ++current_hold->held_back_;
    return;
  }
  pass_on(1);
}

AnswerHold::AnswerHold() : outer_(current_hold) { current_hold = this; }

AnswerHold::~AnswerHold() {
  current_hold = outer_;
  pass_on(held_back_);
}

#ifdef VRL_TEST_SEAMS
std::size_t held_or_waiting() {
  Lock& lock = LOCK();
  std::lock_guard held(lock.mutex);
  return static_cast<std::size_t>(lock.next_ticket - lock.serving);
}
#endif

}  // namespace longbridge::operation_lock
