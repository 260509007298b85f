// One rebalance of one Interactive Brokers account: preflight (read-only flag, locks, the
// connection, the account, the signed instructions, a fresh snapshot, targets and every budget
// and pacing check), then all sells and all buys one child at a time, then the final positions.
// Before the first child every failure is an error and nothing was sent; from the first child on
// a failure ends the run with a "failed" receipt listing every child already sent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ibkr/submit.hpp"
#include "base/record_fields.hpp"
#include "planning/broker_records.hpp"
#include "planning/child_outcome.hpp"
#include "planning/execution_request.hpp"
#include "planning/market_clock.hpp"
#include "base/progress.hpp"

namespace ibkr {

inline constexpr std::string_view MANAGED_GATEWAY_READ_ONLY = "Managed Gateway is read-only; order submission is disabled";
inline constexpr std::string_view ACCOUNT_CHANGED_AFTER_PLAN = "IBKR account changed after the execution plan was created";
inline constexpr std::string_view SELL_REVERSED = "A sell target reversed direction after broker positions changed";
inline constexpr std::string_view BUY_REVERSED = "A buy target reversed direction after broker positions changed";
inline constexpr std::string_view SELL_INCOMPLETE = "A sell child did not fill completely; no buy orders were submitted";
inline constexpr std::string_view BUY_INCOMPLETE = "A buy child did not fill completely; remaining buy orders were stopped";
inline constexpr std::string_view BUY_PHASE_CASH_SHORT =
    "Sell fills completed, but refreshed broker cash is insufficient for the buy phase";
inline constexpr std::string_view BUY_CHILD_CASH_SHORT = "Refreshed broker cash is insufficient for the next buy child";
inline constexpr std::string_view FINAL_POSITIONS_MISMATCH = "Broker positions do not match the frozen execution targets";
inline constexpr std::string_view PAPER_COMPLETED = "Paper rebalance completed";
inline constexpr std::string_view LIVE_COMPLETED = "Live rebalance completed";
using planning::RECEIPT_FAILED;
using planning::RECEIPT_FILLED;

// "{symbol} positions did not show the filled child in time; no later child was submitted"
std::string position_not_reflected(std::string_view symbol);

struct IbkrExecutionReceipt : planning::ExecutionReceiptCore<BrokerOrderReceipt> {
  static constexpr std::string_view record_name = "IbkrExecutionReceipt";
};

// A child ready to submit, and what the run needs once it fills.
struct PreparedChild {
  ChildOrder order;  // its sequence is the run's to number
  planning::SessionContract contract;
  std::uint64_t quantity = 0;   // the child's shares
  std::uint64_t remaining = 0;  // the shares the target still needed before this child
  double heldBefore = 0;
};

// The next child of `target` in the phase of `side` ("sell" or "buy") on a freshly read snapshot
// of its symbol, or none once the target is reached: the snapshot and pacing checks, the delta (one
// against the phase stops the run), the sizing both brokers share, the routed contract and, for a
// buy, the snapshot's cash.
[[nodiscard]] std::expected<std::optional<PreparedChild>, std::string> prepare_child(
    const planning::IbkrExecutionRequest& request, std::string_view side,
    const planning::ExecutionTargetRequest& target, const planning::FreshExecutionSnapshot& snapshot,
    std::uint64_t number);

// The final check: whether the positions hold every target exactly. A holding that cannot be
// judged (invalid, or a managed short) is an error, the one error a run returns after its first
// child. The targets are checked in order; the first one not held exactly decides.
[[nodiscard]] std::expected<bool, std::string> positions_reach_targets(
    const std::vector<planning::ExecutionTargetRequest>& targets,
    const std::vector<planning::BrokerPosition>& positions);

// Every receipt of a run; `completedAt` is now.
IbkrExecutionReceipt execution_receipt(const planning::IbkrExecutionRequest& request, std::string_view account,
                                       std::string_view status, std::string message,
                                       std::vector<BrokerOrderReceipt> sells, std::vector<BrokerOrderReceipt> buys,
                                       std::string started_at);

// The whole rebalance. Without a progress channel no message is sent; nothing else changes.
[[nodiscard]] std::expected<IbkrExecutionReceipt, std::string> execute_plan(
    planning::IbkrExecutionRequest request, const progress::Sink* progress);

}  // namespace ibkr
