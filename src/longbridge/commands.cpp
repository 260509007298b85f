#include "longbridge/commands.hpp"

// Until the Longbridge execution is built the process behaves as one that never authorized:
// no session is held, so every command that needs one says so, and nothing is ever sent.
namespace longbridge {

std::expected<records::OrderedJson, std::string> connect(const std::vector<std::string>&) {
  return std::unexpected(std::string("Longbridge authorization is not built yet"));
}

std::expected<records::OrderedJson, std::string> read_snapshot(const std::vector<std::string>&) {
  return std::unexpected(std::string(AUTHORIZATION_REQUIRED));
}

std::expected<records::OrderedJson, std::string> execute_plan(const planning::IbkrExecutionRequest&,
                                                              const progress::Sink&) {
  return std::unexpected(std::string(AUTHORIZATION_REQUIRED));
}

std::expected<records::OrderedJson, std::string> reconcile_orders(const LongbridgeOrderReconciliationRequest&) {
  return std::unexpected(std::string(AUTHORIZATION_REQUIRED));
}

std::expected<records::OrderedJson, std::string> disconnect() { return nullptr; }

std::expected<records::OrderedJson, std::string> forget_authorization() { return nullptr; }

}  // namespace longbridge
