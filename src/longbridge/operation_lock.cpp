#include "longbridge/operation_lock.hpp"

#include <condition_variable>
#include <mutex>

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

}  // namespace

Guard::Guard() {
  Lock& lock = LOCK();
  std::unique_lock held(lock.mutex);
  ticket_ = lock.next_ticket++;
  lock.turn.wait(held, [&] { return lock.serving == ticket_; });
}

Guard::~Guard() {
  Lock& lock = LOCK();
  {
    std::lock_guard held(lock.mutex);
    ++lock.serving;
  }
  lock.turn.notify_all();
}

#ifdef VRL_TEST_SEAMS
std::size_t held_or_waiting() {
  Lock& lock = LOCK();
  std::lock_guard held(lock.mutex);
  return static_cast<std::size_t>(lock.next_ticket - lock.serving);
}
#endif

}  // namespace longbridge::operation_lock
