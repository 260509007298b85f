#include "lib/execution_audit.hpp"

#include <exception>
#include <filesystem>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/records.hpp"

namespace execution_audit {
namespace {

// Unicode white space (the White_Space property), so that a no-break space alone is blank too.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text came from JSON, so it is valid UTF-8.
bool blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (!is_white_space(c)) return false;
    i += length;
  }
  return true;
}

}  // namespace

std::expected<void, std::string> write_execution_audit_snapshot(shell::Shell& shell,
                                                                const ExecutionAuditSnapshot& snapshot) {
  if (snapshot.schemaVersion != 1 || blank(snapshot.writtenAt)) return std::unexpected(std::string(INVALID_SNAPSHOT));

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
