#include "managed_gateway/managed_gateway.hpp"

// Until the supervisor is built the process behaves as on a machine where none was ever
// configured: no root directory, so the commands answer "gateway_manager_unavailable" and
// nothing is read-only.
namespace managed_gateway {

bool background_mode(int, char**) { return false; }

std::expected<void, std::string> install(const std::filesystem::path&) { return {}; }

}  // namespace managed_gateway
