#include "managed_gateway/agent.hpp"

namespace managed_gateway {

// No agent can be reached until the control client is built.
std::expected<std::string, std::string> agent(const std::filesystem::path&, std::string_view) {
  return std::unexpected(std::string("agent_unavailable"));
}

}  // namespace managed_gateway
