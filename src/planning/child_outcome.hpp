// What both brokers' executions agree on about a child order once it is placed: the route a
// session sends it on, when it counts as filled completely, and the two words a run ends with.
#pragma once

#include <limits>
#include <string_view>

#include "planning/market_clock.hpp"

namespace planning {

inline constexpr std::string_view ROUTE_SMART = "SMART";
inline constexpr std::string_view ROUTE_OVERNIGHT = "OVERNIGHT";

inline constexpr std::string_view RECEIPT_FILLED = "filled";
inline constexpr std::string_view RECEIPT_FAILED = "failed";

// "SMART", or "OVERNIGHT" in the overnight session.
[[nodiscard]] constexpr std::string_view session_route(TradingSession session) {
  return session == TradingSession::overnight ? ROUTE_OVERNIGHT : ROUTE_SMART;
}

// The executed quantity reaches the requested one, one float epsilon given for the broker's
// decimal arithmetic; the caller checks the broker's own filled status.
[[nodiscard]] constexpr bool filled_completely(double requested, double executed) {
  return executed + std::numeric_limits<double>::epsilon() >= requested;
}

}  // namespace planning
