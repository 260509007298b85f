// The confirmed quit, apart from the rest of the lifecycle so that the command table's test links
// it without the tray and the menus.
#include "lib/app_lifecycle.hpp"

namespace app_lifecycle {

std::atomic<bool> EXPLICIT_QUIT_CONFIRMED{false};

void confirm_explicit_quit(shell::Shell& shell, const std::function<void()>& stop_managed_gateway) {
  stop_managed_gateway();
  EXPLICIT_QUIT_CONFIRMED.exchange(true, std::memory_order_seq_cst);
  shell.request_exit(0);
}

}  // namespace app_lifecycle
