#include "runtime.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace runtime {
namespace {

std::mutex RUNNING_MUTEX;
std::condition_variable RUNNING_CHANGED;
std::size_t RUNNING = 0;

}  // namespace

void spawn(std::function<void()> task) {
  {
    std::lock_guard lock(RUNNING_MUTEX);
    ++RUNNING;
  }
  std::thread([task = std::move(task)] {
    try {
      task();
    } catch (...) {
      // A task answers its own call; an escaped exception has nobody left to tell.
    }
    std::lock_guard lock(RUNNING_MUTEX);
    --RUNNING;
    RUNNING_CHANGED.notify_all();
  }).detach();
}

void wait_idle() {
  std::unique_lock lock(RUNNING_MUTEX);
  RUNNING_CHANGED.wait(lock, [] { return RUNNING == 0; });
}

}  // namespace runtime
