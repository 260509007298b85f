#include "ibkr/commands.hpp"

namespace ibkr {

std::expected<records::OrderedJson, std::string> read_snapshot(const std::string&, std::uint16_t,
                                                               std::int32_t,
                                                               const std::optional<std::string>&,
                                                               const std::vector<std::string>&) {
  return std::unexpected(std::string(NOT_BUILT));
}

std::expected<records::OrderedJson, std::string> execute_plan(const planning::IbkrExecutionRequest&,
                                                              const shell::ProgressChannel&) {
  return std::unexpected(std::string(NOT_BUILT));
}

std::expected<records::OrderedJson, std::string> reconcile_orders(const IbkrOrderReconciliationRequest& request) {
  auto answers = reconcile_order_targets(request);
  if (!answers) return std::unexpected(answers.error());
  return records::write(*answers);
}

}  // namespace ibkr
