#include "ibkr/account_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>

#include "base/crypto.hpp"

namespace ibkr {

namespace {

PoisonableMutex& MUTEXES_LOCK() {
  static PoisonableMutex value;
  return value;
}
std::map<std::string, std::shared_ptr<PoisonableMutex>>& MUTEXES() {
  static std::map<std::string, std::shared_ptr<PoisonableMutex>> value;
  return value;
}

PoisonableMutex& LEASES_LOCK() {
  static PoisonableMutex value;
  return value;
}
// Open, locked lock files by account hash; never closed, so the lock lasts as long as the process.
std::map<std::string, int>& LEASES() {
  static std::map<std::string, int> value;
  return value;
}

}  // namespace

std::expected<std::shared_ptr<PoisonableMutex>, std::string> account_execution_mutex(
    const std::string& local_account_hash) {
  PoisonableLock lock(MUTEXES_LOCK());
  if (lock.poisoned()) return std::unexpected(std::string(MUTEX_REGISTRY_UNAVAILABLE));
  auto& entry = MUTEXES()[local_account_hash];
  if (!entry) entry = std::make_shared<PoisonableMutex>();
  return entry;
}

std::filesystem::path account_lock_path_in(const std::filesystem::path& home, std::string_view local_account_hash) {
  return home / ACCOUNT_LOCK_DIRECTORY / (crypto::sha256_hex(local_account_hash) + ".lock");
}

std::expected<void, std::string> claim_process_account_lease(const std::string& local_account_hash) {
  PoisonableLock lock(LEASES_LOCK());
  if (lock.poisoned()) return std::unexpected(std::string(LEASE_REGISTRY_UNAVAILABLE));
  if (LEASES().contains(local_account_hash)) return {};
  // An empty or relative HOME would put the lock under the current directory, where another copy
  // of the app started elsewhere would never see it: it is no home at all.
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::unexpected(std::string(HOME_UNAVAILABLE));
  const auto path = account_lock_path_in(home, local_account_hash);
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return std::unexpected("Unable to create local execution lock directory: " + error.message());
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected("Unable to open local account execution lock: " + std::string(std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::unexpected(std::string(ACCOUNT_OWNED_ELSEWHERE));
  }
  LEASES().emplace(local_account_hash, fd);
  return {};
}

}  // namespace ibkr
