// The asynchronous runtime of the command table: tasks and blocking jobs each get a thread of
// their own, so a job that waits for minutes (a browser authorization, a slow broker) never
// holds up another command.
#pragma once

#include <functional>
#include <future>
#include <type_traits>

namespace runtime {

// Starts a task and returns at once.
void spawn(std::function<void()> task);

// Runs a blocking job on its own thread; the future carries its value or the exception that
// ended it (the command table turns that into its worker-failure text).
template <class F>
auto spawn_blocking(F&& job) -> std::future<std::invoke_result_t<F>> {
  return std::async(std::launch::async, std::forward<F>(job));
}

// Blocks until every task started by spawn has ended (tests and an orderly exit).
void wait_idle();

}  // namespace runtime
