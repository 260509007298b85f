#include "lib/execution_audit.hpp"

#include <exception>
#include <filesystem>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/records.hpp"
#include "base/text.hpp"

namespace execution_audit {

std::expected<void, std::string> write_execution_audit_snapshot(shell::Shell& shell,
                                                                const ExecutionAuditSnapshot& snapshot) {
  if (snapshot.schemaVersion != 1 || text::is_blank(snapshot.writtenAt)) return std::unexpected(std::string(INVALID_SNAPSHOT));

  auto directory = shell.local_data_directory();
  if (!directory) return std::unexpected("Unable to resolve execution audit directory: " + directory.error());
  std::error_code error;
  std::filesystem::create_directories(*directory, error);
  if (error) return std::unexpected("Unable to create execution audit directory: " + error.message());

  std::string encoded;
  try {
    encoded = records::write(snapshot).dump();
  } catch (const std::exception& e) {
    return std::unexpected("Unable to encode execution audit snapshot: " + std::string(e.what()));
  }

  // The rename replaces the old file in one step, so a reader finds the old snapshot or the new
  // one, and a failed rename keeps the old one. The snapshot holds no secret: default
  // permissions. The temporary name is predictable (the process id), so it is always created
  // new: a link or file planted there is never written through.
  auto replaced = atomic_file::replace(*directory / SNAPSHOT_FILE, encoded,
                                       {.mode = 0666,
                                        .sync = false,
                                        .umask_applies = true,
                                        .temporary_prefix = ".execution-state-audit.",
                                        .temporary_number = static_cast<std::uint64_t>(::getpid())});
  if (!replaced) {
    const auto prefix = replaced.error().stage == atomic_file::Stage::publish
                            ? "Unable to publish execution audit snapshot: "
                            : "Unable to write execution audit snapshot: ";
    return std::unexpected(prefix + replaced.error().detail);
  }
  return {};
}

}  // namespace execution_audit
