// The gateway agent's jar, carried inside the executable; the launch writes it out as
// `vrl-gateway-agent.jar` before every start of the gateway.
#pragma once

#include <cstdint>
#include <span>

namespace managed_gateway {

[[nodiscard]] std::span<const std::uint8_t> agent_archive();

}  // namespace managed_gateway
