// A mutex that stays unusable once a holder failed by exception while holding it: the state it
// guards may be half changed, so nothing may carry on as if it were whole.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace poisonable {

struct Mutex {
  std::mutex mutex;
  std::atomic<bool> poisoned{false};
};

// Holds a Mutex; marks it poisoned when released by an unwinding exception.
class Lock {
 public:
  explicit Lock(Mutex& m) : mutex_(&m), lock_(m.mutex), uncaught_(std::uncaught_exceptions()) {}
  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&&) = delete;
  ~Lock() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) mutex_->poisoned.store(true);
  }
  [[nodiscard]] bool poisoned() const { return mutex_->poisoned.load(); }

 private:
  Mutex* mutex_;
  std::unique_lock<std::mutex> lock_;
  int uncaught_ = 0;
};

}  // namespace poisonable
