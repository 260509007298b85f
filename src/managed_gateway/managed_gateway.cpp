#include "managed_gateway/managed_gateway.hpp"

// Until the managed gateway is built the process behaves as on a machine where none was ever
// configured: no root directory, nothing read-only, every readiness check passes.
namespace managed_gateway {

std::atomic<bool> READONLY{false};

void explicit_quit() {}

bool root_is_set() { return false; }

std::expected<records::OrderedJson, std::string> managed_gateway_save(const Config&,
                                                                      const std::optional<Credentials>&) {
  return std::unexpected(std::string(UNAVAILABLE));
}

std::expected<records::OrderedJson, std::string> managed_gateway_start() {
  return std::unexpected(std::string(UNAVAILABLE));
}

std::expected<records::OrderedJson, std::string> managed_gateway_stop() {
  return std::unexpected(std::string(UNAVAILABLE));
}

records::OrderedJson view_of_root() { return nullptr; }

std::expected<void, std::string> check_connection(const std::string&, std::uint16_t) {
  if (!READONLY.load()) return {};
  return std::unexpected(std::string(UNAVAILABLE));
}

}  // namespace managed_gateway
