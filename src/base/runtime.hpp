// The asynchronous runtime of the command table: every task gets a thread of its own, so a job
// that waits for minutes (a browser authorization, a slow broker) never holds up another command.
#pragma once

#include <functional>

namespace runtime {

// Starts a task and returns at once.
void spawn(std::function<void()> task);

// Blocks until every task started by spawn has ended (tests and an orderly exit).
void wait_idle();

}  // namespace runtime
