// Replaces a file the program owns: a new temporary file in the same directory, written,
// optionally synced, then renamed over the target, so a reader sees the old or the new content.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace atomic_file {

struct Options {
  mode_t mode = 0644;
  bool sync = false;  // fsync the temporary file before the rename
  // The mode goes through the process's umask, as for any file the user's programs create.
  bool umask_applies = false;
  // A fixed name for the temporary file beside the target, created or truncated (never through a
  // symlink); empty: a fresh random name, created new.
  std::string temporary_name;
};

enum class Stage {
  write,    // creating, writing or syncing the temporary file failed; the target is untouched
  publish,  // the rename failed; the target is untouched
};

struct Error {
  Stage stage;
  std::string detail;  // the system's reason
};

// Unless Options name it, the temporary file is created new (never an existing file, never
// through a symlink) as ".{name}.{random}.tmp" beside the target. It is removed again on any
// failure.
[[nodiscard]] std::expected<void, Error> replace(const std::filesystem::path& target,
                                                 std::string_view content, Options options = {});

}  // namespace atomic_file
