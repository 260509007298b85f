#include "shell/page_bridge_folder.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/crypto.hpp"
#include "base/file_descriptor.hpp"

namespace shell {
namespace {

namespace fs = std::filesystem;
using file_descriptor::Owned;

std::string system_error() { return std::strerror(errno); }

std::optional<std::string> random_name(std::string_view prefix) {
  std::uint8_t bytes[8];
  if (!crypto::random_bytes(bytes)) return std::nullopt;
  return std::string(prefix) + crypto::hex_lowercase(bytes);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

// A start removes at most this many entries, and goes no deeper than this: a folder with more is
// set aside rather than emptied, so nothing planted in it can hold the window back.
constexpr int REMOVAL_BUDGET = 10'000;
constexpr int MAX_DEPTH = 16;

// Removes `name` inside `parent`. Anything but a directory is unlinked (a link goes, never what it
// leads to; a FIFO is never opened). A directory is entered only when it is this user's, through
// the descriptor that was checked, and is closed to others first so that nothing is added to it
// while it is emptied. False when something is left.
bool remove_entry(int parent, const char* name, int depth, int& budget) {
  if (--budget < 0) return false;
  struct stat named {};
  if (::fstatat(parent, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(named.st_mode)) return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT;
  if (named.st_uid != ::geteuid() || depth >= MAX_DEPTH) return false;
  Owned folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // A folder of this user's that this user may not read is opened to it first.
  if (folder.get() < 0 && errno == EACCES && ::fchmodat(parent, name, 0700, AT_SYMLINK_NOFOLLOW) == 0)
    folder = Owned(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat opened {};
  if (folder.get() < 0 || ::fstat(folder.get(), &opened) != 0 || !same_file(opened, named) ||
      opened.st_uid != ::geteuid() || ::fchmod(folder.get(), 0700) != 0)
    return false;
  // The names are read first and removed after, so that removing never disturbs the listing.
  std::vector<std::string> names;
  {
    DIR* listing = ::fdopendir(::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0));
    if (listing == nullptr) return false;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view entry_name = entry->d_name;
      if (entry_name == "." || entry_name == "..") continue;
      if (static_cast<int>(names.size()) >= budget) break;
      names.emplace_back(entry_name);
    }
    ::closedir(listing);
  }
  bool emptied = true;
  for (const auto& entry : names) emptied = remove_entry(folder.get(), entry.c_str(), depth + 1, budget) && emptied;
  if (!emptied) return false;
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// Removes `name` inside `parent`, or renames it beside itself out of the way when that fails.
void remove_or_set_aside(int parent, const std::string& name, int& budget) {
  if (remove_entry(parent, name.c_str(), 0, budget)) return;
  if (name.starts_with(SET_ASIDE_PREFIX)) return;
  if (const auto aside = random_name(SET_ASIDE_PREFIX))
    (void)::renameat2(parent, name.c_str(), parent, aside->c_str(), RENAME_NOREPLACE);
}

// The names in `folder` that `wanted` picks.
template <class Pick>
std::vector<std::string> names_in(int folder, Pick wanted) {
  std::vector<std::string> names;
  DIR* listing = ::fdopendir(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing))
    if (wanted(std::string_view(entry->d_name))) names.emplace_back(entry->d_name);
  ::closedir(listing);
  return names;
}

// Everything a start before this one left: its folders, the earlier versions' folder and
// whatever was set aside then. The earlier versions' folder is looked at only inside a `webview`
// that is a directory of this user.
void remove_earlier_folders(int data) {
  int budget = REMOVAL_BUDGET;
  const auto earlier = names_in(data, [](std::string_view name) {
    return name.starts_with(PAGE_BRIDGE_FOLDER_PREFIX) || name.starts_with(SET_ASIDE_PREFIX);
  });
  for (const auto& name : earlier) remove_or_set_aside(data, name, budget);

  const fs::path old_folder(EARLIER_PAGE_BRIDGE_FOLDER);
  Owned webview(::openat(data, old_folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (webview.get() < 0 || ::fstat(webview.get(), &info) != 0 || info.st_uid != ::geteuid()) return;
  const std::string old_name = old_folder.filename().string();
  const auto leftovers = names_in(webview.get(), [&old_name](std::string_view name) {
    return name == old_name || name.starts_with(SET_ASIDE_PREFIX);
  });
  for (const auto& name : leftovers) remove_or_set_aside(webview.get(), name, budget);
}

// The data directory, opened; it must be this user's, and nobody else may use it.
std::expected<Owned, std::string> open_data_directory(const fs::path& directory) {
  std::error_code error;
  if (!fs::exists(directory, error)) {
    fs::create_directories(directory, error);
    if (error) return std::unexpected(error.message());
  }
  Owned data(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  if (data.get() < 0 || ::fstat(data.get(), &info) != 0) return std::unexpected(system_error());
  if (info.st_uid != ::geteuid()) return std::unexpected(std::string("the data directory belongs to another user"));
  if ((info.st_mode & 07777) != 0700 && ::fchmod(data.get(), 0700) != 0) return std::unexpected(system_error());
  return data;
}

}  // namespace

std::expected<fs::path, std::string> write_page_bridge_folder(const fs::path& data_directory,
                                                              std::span<const std::uint8_t> module) {
  const auto cannot_create = [&data_directory](const std::string& reason) {
    return std::unexpected("cannot create the web process's module folder in " + data_directory.string() + ": " +
                           reason);
  };
  auto data = open_data_directory(data_directory);
  if (!data) return cannot_create(data.error());
  // What earlier starts left goes first: on a full disk, the space their module took is the space
  // this start's module needs.
  remove_earlier_folders(data->get());

  // Made new, never taken over: a name that exists already is drawn again. Inside a directory
  // that only this user may write to, what mkdir made stays this user's.
  std::string name;
  for (int attempt = 0;; ++attempt) {
    const auto drawn = random_name(PAGE_BRIDGE_FOLDER_PREFIX);
    if (!drawn) return cannot_create(system_error());
    if (::mkdirat(data->get(), drawn->c_str(), 0700) == 0) {
      name = *drawn;
      break;
    }
    if (errno != EEXIST || attempt == 3) return cannot_create(system_error());
  }
  // A folder this start could not complete is not left for the next one to clear.
  const auto failed = [&data, &name](std::string error) {
    int budget = REMOVAL_BUDGET;
    remove_or_set_aside(data->get(), name, budget);
    return std::unexpected(std::move(error));
  };
  const fs::path folder_path = data_directory / name;
  Owned folder(::openat(data->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // mkdir applies the umask; the mode is exact.
  if (folder.get() < 0 || ::fchmod(folder.get(), 0700) != 0)
    return failed("cannot create " + folder_path.string() + ": " + system_error());

  const fs::path module_path = folder_path / PAGE_BRIDGE_MODULE_NAME;
  const std::string module_name(PAGE_BRIDGE_MODULE_NAME);
  const int file = ::openat(folder.get(), module_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (file < 0) return failed("cannot write " + module_path.string() + ": " + system_error());
  // A late write error shows at the close.
  const bool written = ::fchmod(file, 0700) == 0 && write_all(file, module);
  const int reason = errno;
  if (::close(file) != 0 || !written) {
    if (!written) errno = reason;
    return failed("cannot write " + module_path.string() + ": " + system_error());
  }
  return folder_path;
}

}  // namespace shell
