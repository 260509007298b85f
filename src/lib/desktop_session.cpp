#include "lib/desktop_session.hpp"

namespace desktop_session {
namespace {
const std::string NOT_BUILT = "The desktop session store is not built yet";
}

std::expected<void, std::string> save_desktop_session(shell::Shell&, const std::string&) {
  return std::unexpected(NOT_BUILT);
}

std::expected<std::optional<std::string>, std::string> load_desktop_session(shell::Shell&) {
  return std::optional<std::string>{};
}

std::expected<void, std::string> clear_desktop_session(shell::Shell&) { return {}; }

}  // namespace desktop_session
