#include "atomic_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.hpp"

namespace atomic_file {
namespace {

std::string system_error(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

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

}  // namespace

std::expected<void, Error> replace(const std::filesystem::path& target, std::string_view content,
                                   Options options) {
  const auto directory = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  std::filesystem::path temporary;
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  if (!options.temporary_name.empty()) {
    temporary = directory / options.temporary_name;
    flags |= O_TRUNC;
  } else {
    const auto suffix = random_suffix();
    if (!suffix) return std::unexpected(Error{Stage::write, system_error("draw a temporary name")});
    temporary = directory / ("." + target.filename().string() + "." + std::to_string(*suffix) + ".tmp");
    flags |= O_EXCL;
  }

  const int fd = ::open(temporary.c_str(), flags, options.mode);
  if (fd < 0) return std::unexpected(Error{Stage::write, system_error("create temporary file")});

  auto fail = [&](Stage stage, std::string detail) -> std::expected<void, Error> {
    ::unlink(temporary.c_str());
    return std::unexpected(Error{stage, std::move(detail)});
  };

  // open() applies the umask; unless the caller wants that, the mode is exact.
  if ((!options.umask_applies && ::fchmod(fd, options.mode) != 0) || !write_all(fd, content) ||
      (options.sync && ::fsync(fd) != 0)) {
    auto detail = system_error("write temporary file");
    ::close(fd);
    return fail(Stage::write, std::move(detail));
  }
  if (::close(fd) != 0) return fail(Stage::write, system_error("close temporary file"));
  if (::rename(temporary.c_str(), target.c_str()) != 0)
    return fail(Stage::publish, system_error("rename temporary file"));
  return {};
}

}  // namespace atomic_file
