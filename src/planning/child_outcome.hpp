// What both brokers' executions agree on about a child order once it is placed: the route a
// session sends it on, when it counts as filled completely, and the two words a run ends with.
#pragma once

#include <limits>
#include <string_view>

#include "planning/market_clock.hpp"
#include "planning/sizing.hpp"

namespace planning {

inline constexpr std::string_view ROUTE_SMART = "SMART";
inline constexpr std::string_view ROUTE_OVERNIGHT = "OVERNIGHT";

inline constexpr std::string_view RECEIPT_FILLED = "filled";
inline constexpr std::string_view RECEIPT_FAILED = "failed";

// "SMART", or "OVERNIGHT" in the overnight session.
[[nodiscard]] constexpr std::string_view session_route(TradingSession session) {
  return session == TradingSession::overnight ? ROUTE_OVERNIGHT : ROUTE_SMART;
}

// The verdict on a child that decides whether the run goes on: the broker's own filled word, and
// the executed quantity reaching the requested one with one float epsilon given for the broker's
// decimal arithmetic.
[[nodiscard]] constexpr bool filled_completely(bool broker_says_filled, double requested, double executed) {
  return broker_says_filled && executed + std::numeric_limits<double>::epsilon() >= requested;
}

// While an order is followed, before the broker has said it is filled: the fills counted so far
// (a sum of the broker's execution quantities) cover the order within the share tolerance the
// sizing uses, so the order is taken as filled and no longer waited for.
[[nodiscard]] constexpr bool fills_cover(double requested, double filled) {
  return requested <= filled + SHARE_TOLERANCE;
}

}  // namespace planning
