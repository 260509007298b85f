#include "ibkr/commands.hpp"

#include "ibkr/execution.hpp"
#include "ibkr/snapshot.hpp"

namespace ibkr {

std::expected<records::OrderedJson, std::string> read_snapshot(const std::string& host, std::uint16_t port,
                                                               std::int32_t client_id,
                                                               const std::optional<std::string>& account,
                                                               const std::vector<std::string>& quote_symbols) {
  auto snapshot = read_account_snapshot(host, port, client_id, account, quote_symbols);
  if (!snapshot) return std::unexpected(snapshot.error());
  return records::write(*snapshot);
}

std::expected<records::OrderedJson, std::string> execute_plan(const planning::IbkrExecutionRequest& request,
                                                              const progress::Sink& on_progress) {
  auto receipt = execute_rebalance(request, &on_progress);
  if (!receipt) return std::unexpected(receipt.error());
  return records::write(*receipt);
}

std::expected<records::OrderedJson, std::string> reconcile_orders(const IbkrOrderReconciliationRequest& request) {
  auto answers = reconcile_order_targets(request);
  if (!answers) return std::unexpected(answers.error());
  return records::write(*answers);
}

}  // namespace ibkr
