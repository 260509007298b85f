#include "lib/app_lifecycle.hpp"

namespace app_lifecycle {

std::atomic<bool> EXPLICIT_QUIT_CONFIRMED{false};

std::expected<void, std::string> update_status(shell::Shell&, const std::string&) {
  return std::unexpected(std::string("The background status is not built yet"));
}

}  // namespace app_lifecycle
