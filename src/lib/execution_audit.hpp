// The execution audit snapshot that the page sends after each save of its local state, written
// as one small JSON file beside (not inside) the web view's storage. Nothing reads it back.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>

#include "base/record_fields.hpp"
#include "shell/shell.hpp"

namespace execution_audit {

inline constexpr std::string_view INVALID_SNAPSHOT = "Invalid execution audit snapshot";
inline constexpr std::string_view SNAPSHOT_FILE = "execution-state-audit.json";

struct ExecutionAuditSnapshot {
  std::uint8_t schemaVersion = 0;
  std::string writtenAt;
  std::uint64_t allocationCount = 0;
  std::uint64_t enabledAllocationCount = 0;
  std::uint64_t automationEnabledCount = 0;
  std::uint64_t pendingIntentCount = 0;
  std::uint64_t activeSignalCount = 0;
  std::string brokerHost;
  std::uint16_t brokerPort = 0;

  static constexpr std::string_view record_name = "ExecutionAuditSnapshot";
  static constexpr auto fields() {
    using S = ExecutionAuditSnapshot;
    return std::tuple{records::field("schemaVersion", &S::schemaVersion),
                      records::field("writtenAt", &S::writtenAt),
                      records::field("allocationCount", &S::allocationCount),
                      records::field("enabledAllocationCount", &S::enabledAllocationCount),
                      records::field("automationEnabledCount", &S::automationEnabledCount),
                      records::field("pendingIntentCount", &S::pendingIntentCount),
                      records::field("activeSignalCount", &S::activeSignalCount),
                      records::field("brokerHost", &S::brokerHost),
                      records::field("brokerPort", &S::brokerPort)};
  }
};

// Writes the snapshot, compact and with its nine keys in declaration order, to
// "execution-state-audit.json" in the application-local data directory.
[[nodiscard]] std::expected<void, std::string> write_execution_audit_snapshot(
    shell::Shell& shell, const ExecutionAuditSnapshot& snapshot);

}  // namespace execution_audit
