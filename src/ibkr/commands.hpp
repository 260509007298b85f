// The Interactive Brokers commands. Each blocks (every TWS API call does); the command table
// runs each one as a job of the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ibkr/reconcile.hpp"
#include "base/records.hpp"
#include "planning/execution_request.hpp"
#include "base/progress.hpp"

namespace ibkr {

inline constexpr std::string_view NOT_BUILT = "Interactive Brokers execution is not built yet";

[[nodiscard]] std::expected<records::OrderedJson, std::string> read_snapshot(
    const std::string& host, std::uint16_t port, std::int32_t client_id,
    const std::optional<std::string>& account, const std::vector<std::string>& quote_symbols);

[[nodiscard]] std::expected<records::OrderedJson, std::string> execute_plan(
    const planning::IbkrExecutionRequest& request, const progress::Sink& on_progress);

[[nodiscard]] std::expected<records::OrderedJson, std::string> reconcile_orders(
    const IbkrOrderReconciliationRequest& request);

}  // namespace ibkr
