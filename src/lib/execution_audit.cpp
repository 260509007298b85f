#include "lib/execution_audit.hpp"

namespace execution_audit {

std::expected<void, std::string> write_execution_audit_snapshot(shell::Shell&, const ExecutionAuditSnapshot&) {
  return std::unexpected(std::string("The execution audit snapshot is not built yet"));
}

}  // namespace execution_audit
