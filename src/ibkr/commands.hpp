// The Interactive Brokers commands: typed arguments in, typed records out; the command table
// writes the records. Each blocks (every TWS API call does); the command table runs each one as a
// job of the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/progress.hpp"
#include "ibkr/execution.hpp"
#include "ibkr/reconcile.hpp"
#include "ibkr/snapshot.hpp"
#include "planning/execution_request.hpp"

namespace ibkr {

inline constexpr std::string_view NOT_BUILT = "Interactive Brokers execution is not built yet";

[[nodiscard]] std::expected<IbkrSnapshot, std::string> read_snapshot(
    const std::string& host, std::uint16_t port, std::int32_t client_id,
    const std::optional<std::string>& account, const std::vector<std::string>& quote_symbols);

[[nodiscard]] std::expected<IbkrExecutionReceipt, std::string> execute_plan(
    const planning::IbkrExecutionRequest& request, const progress::Sink& on_progress);

[[nodiscard]] std::expected<std::vector<BrokerOrderReconciliation>, std::string> reconcile_orders(
    const IbkrOrderReconciliationRequest& request);

}  // namespace ibkr
