// The Longbridge commands. The command table runs each as a task of the asynchronous runtime.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "base/progress.hpp"
#include "longbridge/execution.hpp"
#include "longbridge/oauth/callback.hpp"
#include "longbridge/oauth/oauth.hpp"
#include "longbridge/rest/reconcile.hpp"
#include "longbridge/rest/snapshot.hpp"
#include "planning/execution_request.hpp"

namespace longbridge {

// Makes sure a usable session exists, authorizing in the browser through open_url when needed,
// then reads the account snapshot.
[[nodiscard]] std::expected<LongbridgeSnapshot, std::string> connect(const std::vector<std::string>& quote_symbols,
                                                                   const UrlOpener& open_url,
                                                                   const callback::Limits& limits = {});
// Never authorizes: without a session it fails.
[[nodiscard]] std::expected<LongbridgeSnapshot, std::string> read_snapshot(const std::vector<std::string>& quote_symbols);
[[nodiscard]] std::expected<LongbridgeExecutionReceipt, std::string> execute_plan(
    const planning::IbkrExecutionRequest& request, const progress::Sink& on_progress);
// One answer per target, in request order; never authorizes.
[[nodiscard]] std::expected<std::vector<LongbridgeOrderReconciliation>, std::string> reconcile_orders(
    const LongbridgeOrderReconciliationRequest& request);
[[nodiscard]] std::expected<void, std::string> disconnect();
[[nodiscard]] std::expected<void, std::string> forget_authorization();

}  // namespace longbridge
