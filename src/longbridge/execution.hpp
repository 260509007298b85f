// One rebalance of the Longbridge account: the operation lock, one session refresh, the signed
// inputs verified, a strict snapshot and the frozen targets, then every sell and every buy one
// child at a time, each sized afresh, and the final positions against the targets. Until the
// first order has gone out every failure is a plain error; from then on whatever ends the run
// ends it in a "failed" receipt that holds every child's receipt filed so far.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/progress.hpp"
#include "longbridge/submit.hpp"
#include "planning/execution_request.hpp"

namespace longbridge {

inline constexpr std::string_view TARGET_REVERSED =
    "A Longbridge target reversed direction after broker positions changed";
inline constexpr std::string_view FINAL_POSITIONS_MISMATCH = "Longbridge positions do not match the frozen execution targets";
inline constexpr std::string_view REBALANCE_COMPLETED = "Live Longbridge rebalance completed";

// Without a progress channel no message is sent; nothing else changes.
[[nodiscard]] std::expected<LongbridgeExecutionReceipt, std::string> execute_rebalance(
    const planning::IbkrExecutionRequest& request, const progress::Sink* progress,
    const ExecutionEnvironment& environment = {});

}  // namespace longbridge
