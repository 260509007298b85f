/*
 * Passes each command's arguments on to the function that does the work and hands back its result
 * or error text unchanged; no state is kept and nothing is retried at this level.
 */
#include "ibkr/commands.hpp"

namespace ibkr {

std::expected<IbkrSnapshot, std::string> read_snapshot(const std::string& host, std::uint16_t port,
                                                       std::int32_t client_id,
                                                       const std::optional<std::string>& account,
                                                       const std::vector<std::string>& quote_symbols) {
  return read_account_snapshot(host, port, client_id, account, quote_symbols);
}

std::expected<IbkrExecutionReceipt, std::string> execute_plan(const planning::IbkrExecutionRequest& request,
                                                              const progress::Sink& on_progress) {
  // The sink goes on by address, so it must stay alive until the call returns.
  return execute_rebalance(request, &on_progress);
}

std::expected<std::vector<BrokerOrderReconciliation>, std::string> reconcile_orders(
    const IbkrOrderReconciliationRequest& request) {
  return reconcile_order_targets(request);
}

}  // namespace ibkr
