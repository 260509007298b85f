#include "atomic_file.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.hpp"

namespace atomic_file {
namespace {

namespace fs = std::filesystem;

std::string system_error() { return std::strerror(errno); }

// From the kernel's secure generator: the name of a file that may hold a secret must not be
// predictable from earlier names.
std::optional<std::uint64_t> random_suffix() {
  std::uint64_t value = 0;
  if (!crypto::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&value), sizeof value))) return std::nullopt;
  return value;
}

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const auto written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";

bool is_temporary_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix) || !name.ends_with(TEMPORARY_SUFFIX)) return false;
  const auto number = name.substr(prefix.size(), name.size() - prefix.size() - TEMPORARY_SUFFIX.size());
  if (number.empty()) return false;
  for (const char c : number)
    if (c < '0' || c > '9') return false;
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A writer holds its temporary file locked from creation to rename, so one that nobody holds was
// left by a write that never finished (a crash, a kill) and would otherwise stay for good. Links
// at such names are removed too (the link, never what it points to).
void remove_stale_temporaries(const fs::path& directory, std::string_view prefix) {
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return;
  const int dir_fd = ::dirfd(listing);
  while (const dirent* entry = ::readdir(listing)) {
    if (!is_temporary_name(entry->d_name, prefix)) continue;
    struct stat named {};
    if (::fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(named.st_mode)) {
      ::unlinkat(dir_fd, entry->d_name, 0);
      continue;
    }
    if (!S_ISREG(named.st_mode)) continue;
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {}, now {};
    if (::fstat(fd, &opened) == 0 && same_file(opened, named) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dir_fd, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, opened))
      ::unlinkat(dir_fd, entry->d_name, 0);
    ::close(fd);
  }
  ::closedir(listing);
}

// Creates the temporary file new and takes its lock. A cleaner of another write may have taken
// the file for a stale one between the two steps; then the name no longer leads to it and the
// creation starts over.
std::expected<int, Error> create_locked(const fs::path& temporary, const Options& options) {
  for (int attempt = 0;; ++attempt) {
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    if (fd < 0) return std::unexpected(Error{Stage::write, system_error()});
    struct stat opened {}, named {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &opened) == 0 && ::lstat(temporary.c_str(), &named) == 0 &&
        same_file(opened, named))
      return fd;
    const int reason = errno;
    ::close(fd);
    if (attempt == 3) {
      errno = reason;
      return std::unexpected(Error{Stage::write, system_error()});
    }
  }
}

}  // namespace

std::expected<void, Error> replace(const fs::path& target, std::string_view content, Options options) {
  const auto directory = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  const std::string prefix =
      options.temporary_prefix.empty() ? "." + target.filename().string() + "." : options.temporary_prefix;
  remove_stale_temporaries(directory, prefix);
  const auto number = options.temporary_number ? options.temporary_number : random_suffix();
  if (!number) return std::unexpected(Error{Stage::write, system_error()});
  const fs::path temporary = directory / (prefix + std::to_string(*number) + std::string(TEMPORARY_SUFFIX));
  auto created = create_locked(temporary, options);
  if (!created) return std::unexpected(created.error());
  const int fd = *created;

  auto fail = [&](Stage stage, std::string detail) -> std::expected<void, Error> {
    ::unlink(temporary.c_str());
    return std::unexpected(Error{stage, std::move(detail)});
  };

  // open() applies the umask; unless the caller wants that, the mode is exact.
  if ((!options.umask_applies && ::fchmod(fd, options.mode) != 0) || !write_all(fd, content) ||
      (options.sync && ::fsync(fd) != 0)) {
    auto detail = system_error();
    ::close(fd);
    return fail(Stage::write, std::move(detail));
  }
  // The write ends with its close (where a late write error shows), but the lock, held by a
  // duplicate of the descriptor, lasts through the rename, so no cleaner takes the file for a
  // stale one.
  const int lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (lock < 0) {
    auto detail = system_error();
    ::close(fd);
    return fail(Stage::write, std::move(detail));
  }
  if (::close(fd) != 0) {
    auto detail = system_error();
    ::close(lock);
    return fail(Stage::write, std::move(detail));
  }
  const bool renamed = ::rename(temporary.c_str(), target.c_str()) == 0;
  auto detail = renamed ? std::string() : system_error();
  ::close(lock);
  if (!renamed) return fail(Stage::publish, std::move(detail));
  return {};
}

}  // namespace atomic_file
