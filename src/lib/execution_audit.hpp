// The execution audit snapshot that the page sends after each save of its local state.
#pragma once

#include <expected>
#include <string>

#include "lib/records.hpp"
#include "shell/shell.hpp"

namespace execution_audit {

struct ExecutionAuditSnapshot {
  records::Json value;
};

[[nodiscard]] std::expected<void, std::string> write_execution_audit_snapshot(
    shell::Shell& shell, const ExecutionAuditSnapshot& snapshot);

}  // namespace execution_audit

template <>
struct records::Codec<execution_audit::ExecutionAuditSnapshot> {
  static std::expected<execution_audit::ExecutionAuditSnapshot, std::string> read(const Json& v) {
    if (!v.is_object() && !v.is_array())
      return std::unexpected(invalid_type(v, "struct ExecutionAuditSnapshot"));
    return execution_audit::ExecutionAuditSnapshot{v};
  }
};
