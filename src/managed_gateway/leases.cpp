#include "managed_gateway/leases.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace managed_gateway::state {

std::expected<Lease, std::string> lease(const std::filesystem::path& path) {
  // Close-on-exec: a launched IB Gateway or watchdog must not inherit the lock and keep it alive.
  file_descriptor::Owned fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return std::unexpected(std::string(CANNOT_OPEN_GATEWAY_LOCK));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::unexpected(std::string(GATEWAY_MANAGER_ALREADY_RUNNING));
  return Lease(std::move(fd));
}

}  // namespace managed_gateway::state
