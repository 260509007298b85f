// The confirmed quit, apart from the rest of the lifecycle so that the command table's test runs
// it against stand-ins of the managed gateway and the shell.
#include "lib/app_lifecycle.hpp"

#include "managed_gateway/managed_gateway.hpp"

namespace app_lifecycle {

std::atomic<bool> EXPLICIT_QUIT_CONFIRMED{false};

void confirm_explicit_quit(shell::Shell& shell) {
  managed_gateway::explicit_quit();
  EXPLICIT_QUIT_CONFIRMED.exchange(true, std::memory_order_seq_cst);
  shell.request_exit(0);
}

}  // namespace app_lifecycle
