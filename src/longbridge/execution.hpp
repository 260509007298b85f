// One rebalance of the Longbridge account: the operation lock, one session refresh, the signed
// inputs verified, a strict snapshot and the frozen targets, then every sell and every buy one
// child at a time, each sized afresh, and the final positions against the targets. Until the
// first child is sized every failure is a plain error; an order operation that fails from then on
// ends in a "failed" receipt, while a snapshot or sizing failure stays a plain error.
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
