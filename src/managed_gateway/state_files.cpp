/*
 * Keeps the configuration and the status as JSON files and loads them back. A save turns the
 * record into text first and then goes through one atomic replacement, so a record that cannot be
 * encoded leaves the old file untouched. Loads share one descriptor-based reader, and each caller
 * decides what a missing or broken file means.
 */
#include "managed_gateway/state_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.hpp"
#include "base/records.hpp"

namespace managed_gateway::state {

namespace fs = std::filesystem;

ReadOutcome read_state_file(const fs::path& path, std::string& out) {
  // O_NONBLOCK matters for the open itself: a FIFO without a writer would block here, before the
  // type check below could run. A symlink fails with ELOOP, so even a dangling one counts as
  // failed, not missing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? ReadOutcome::missing : ReadOutcome::failed;
  struct stat info {};
  // Checks the descriptor already open, so a file swapped in at the path afterwards cannot change
  // what is read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return ReadOutcome::failed;
  }
  char buffer[8192];
  for (;;) {
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return ReadOutcome::failed;
    }
    if (got == 0) break;
    // Appends without clearing: `out` must start empty, and after a failed read it may hold a
    // partial file.
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return ReadOutcome::read;
}

std::optional<std::string> read_state_file(const fs::path& path) {
  std::string text;
  if (read_state_file(path, text) != ReadOutcome::read) return std::nullopt;
  return text;
}

fs::path root_of(const fs::path& data_directory) { return data_directory / ROOT_DIRECTORY_NAME; }

// The temporary prefix comes from the target's stem, so config.json gives "config.".
std::expected<void, std::string> private_file(const fs::path& target, std::string_view bytes) {
  // A new file under a random name, created exclusively: nothing planted at a name we would
  // reuse (a hard link to another file of the user, a symlink) is ever written through, and the
  // desktop, watchdog and headless writers never share one.
  auto written = atomic_file::replace(
      target, bytes,
      atomic_file::Options{.mode = 0600, .sync = true, .temporary_prefix = target.stem().string() + "."});
  if (written) return {};
  return std::unexpected(std::string(written.error().stage == atomic_file::Stage::write
                                         ? CANNOT_WRITE_GATEWAY_STATE
                                         : CANNOT_PUBLISH_GATEWAY_STATE));
}

std::expected<void, std::string> save_config(const fs::path& root, const Config& config) {
  const auto text = to_text(config);
  if (!text) return std::unexpected(std::string(INVALID_CONFIG));
  return private_file(root / CONFIG_FILE, *text);
}

Config config(const fs::path& root) {
  std::string text;
  switch (read_state_file(root / CONFIG_FILE, text)) {
    case ReadOutcome::missing:
      return Config{};
    case ReadOutcome::failed:
      return Config{.enabled = true};
    case ReadOutcome::read:
      break;
  }
  auto read = records::read_text<Config>(text);
  if (!read) return Config{.enabled = true};
  return *read;
}

void publish(const fs::path& root, const Status& status) {
  const auto text = to_text(status);
  if (!text) return;
  (void)private_file(root / STATUS_FILE, *text);
}

std::optional<Status> stored_status(const fs::path& root) {
  std::string text;
  // Unlike config(), this merges missing and failed, so the caller cannot tell them apart.
  if (read_state_file(root / STATUS_FILE, text) != ReadOutcome::read) return std::nullopt;
  auto read = records::read_text<Status>(text);
  if (!read) return std::nullopt;
  return *read;
}

}  // namespace managed_gateway::state
