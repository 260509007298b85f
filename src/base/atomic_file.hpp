// Replaces a file the program owns: a new temporary file in the same directory, written,
// optionally synced, then renamed over the target, so a reader sees the old or the new content.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace atomic_file {

struct Options {
  mode_t mode = 0644;
  bool sync = false;  // fsync the temporary file before the rename
  // The mode goes through the process's umask, as for any file the user's programs create.
  bool umask_applies = false;
  // The temporary file is `temporary_prefix`, a decimal number and ".tmp", created new beside the
  // target. Empty prefix: "." + the target's name + ".".
  std::string temporary_prefix;
  // The number in that name; none: a fresh random draw per write.
  std::optional<std::uint64_t> temporary_number;
};

enum class Stage {
  write,    // creating, writing or syncing the temporary file failed; the target is untouched
  publish,  // the rename failed; the target is untouched
};

struct Error {
  Stage stage;
  std::string detail;  // the system's own text for the failure, nothing added
};

// The temporary file is created new (never an existing file, never
// through a symlink) and held locked until the rename; temporaries of the same pattern that no
// writer holds (left by a write that crashed) are removed first. The temporary file is removed
// again on any failure.
[[nodiscard]] std::expected<void, Error> replace(const std::filesystem::path& target,
                                                 std::string_view content, Options options = {});

}  // namespace atomic_file
