// The Longbridge commands. The command table runs each as a task of the asynchronous runtime.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "base/records.hpp"
#include "planning/execution_request.hpp"
#include "base/progress.hpp"

namespace longbridge {

inline constexpr std::string_view AUTHORIZATION_REQUIRED = "Longbridge OAuth authorization is required";

struct LongbridgeOrderReconciliationRequest {
  records::Json value;
};

[[nodiscard]] std::expected<records::OrderedJson, std::string> connect(const std::vector<std::string>& quote_symbols);
[[nodiscard]] std::expected<records::OrderedJson, std::string> read_snapshot(const std::vector<std::string>& quote_symbols);
[[nodiscard]] std::expected<records::OrderedJson, std::string> execute_plan(
    const planning::IbkrExecutionRequest& request, const progress::Sink& on_progress);
[[nodiscard]] std::expected<records::OrderedJson, std::string> reconcile_orders(
    const LongbridgeOrderReconciliationRequest& request);
[[nodiscard]] std::expected<records::OrderedJson, std::string> disconnect();
[[nodiscard]] std::expected<records::OrderedJson, std::string> forget_authorization();

}  // namespace longbridge

template <>
struct records::Codec<longbridge::LongbridgeOrderReconciliationRequest> {
  static std::expected<longbridge::LongbridgeOrderReconciliationRequest, std::string> read(const Json& v) {
    if (!v.is_object() && !v.is_array())
      return std::unexpected(invalid_type(v, "struct LongbridgeOrderReconciliationRequest"));
    return longbridge::LongbridgeOrderReconciliationRequest{v};
  }
};
