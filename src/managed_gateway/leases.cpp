#include "managed_gateway/leases.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace managed_gateway::state {

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Lease::~Lease() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Lease, std::string> lease(const std::filesystem::path& path) {
  // Close-on-exec: a launched IB Gateway or watchdog must not inherit the lock and keep it alive.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(std::string(CANNOT_OPEN_GATEWAY_LOCK));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::unexpected(std::string(GATEWAY_MANAGER_ALREADY_RUNNING));
  }
  return Lease(fd);
}

}  // namespace managed_gateway::state
