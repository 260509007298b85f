// The managed gateway's start-up hook in the desktop process, and the process modes of the
// executable that run without a window.
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/local_secrets.hpp"
#include "managed_gateway/headless.hpp"
#include "managed_gateway/leases.hpp"
#include "managed_gateway/managed_gateway.hpp"
#include "managed_gateway/process.hpp"
#include "managed_gateway/state_files.hpp"
#include "managed_gateway/system_parts.hpp"
#include "managed_gateway/watchdog.hpp"

namespace managed_gateway {

namespace fs = std::filesystem;

namespace {

inline constexpr std::string_view WATCHDOG_MODE = "--desktop-watchdog";
inline constexpr std::string_view PAPER_MODE = "--gateway-paper-experiment";
inline constexpr std::string_view ALREADY_INITIALIZED = "gateway_manager_already_initialized";

// Stand-ins until the root static, stop and the watchdog start of the commands exist.
std::mutex PENDING_ROOT_MUTEX;
std::optional<fs::path> PENDING_ROOT;

bool claim_root(const fs::path& root) {
  const std::lock_guard lock(PENDING_ROOT_MUTEX);
  if (PENDING_ROOT) return false;
  PENDING_ROOT = root;
  return true;
}

std::expected<void, std::string> start_watchdog(const fs::path& root) {
  auto self = process::own_executable();
  if (!self) return std::unexpected(std::string("desktop_path_unavailable"));
  if (!process::spawn_detached(*self, {std::string(WATCHDOG_MODE), root.string()}))
    return std::unexpected(std::string("watchdog_start_failed"));
  return {};
}

}  // namespace

std::expected<void, std::string> install(const fs::path& data_directory) {
  const auto root = state::root_of(data_directory);
  if (auto made = local_secrets::protect_directory(root); !made) return made;
  if (!claim_root(root)) return std::unexpected(std::string(ALREADY_INITIALIZED));
  auto held = state::lease(root / state::DESKTOP_LOCK_FILE);
  if (!held) return std::unexpected(held.error());
  std::error_code ignored;
  fs::remove(root / state::DESKTOP_STOPPED_FILE, ignored);
  READONLY.exchange(state::config(root).enabled);
  if (state::config(root).desiredRunning) {
    if (auto started = start_watchdog(root); !started) return started;
  }
  // The thread holds desktop.lock for as long as it supervises; a thread that cannot be made
  // ends the process (std::thread throws, nothing catches it).
  std::thread([root, lock = std::move(*held)]() mutable { supervisor::supervise(root); }).detach();
  return {};
}

bool background_mode(int argc, char** argv) {
  if (argc < 2) return false;
  const std::string_view mode(argv[1]);
  if (mode == WATCHDOG_MODE) {
    if (argc >= 3) watchdog::run(argv[2]);
    return true;
  }
  if (mode != PAPER_MODE) return false;
  headless::Parts parts{.stop = [](const fs::path&) {},
                        .claim_root = [](const fs::path& root) { (void)claim_root(root); },
                        .supervise = [](const fs::path& root) { supervisor::supervise(root); }};
  headless::run(std::vector<std::string>(argv + 2, argv + argc), parts);
  return true;
}

}  // namespace managed_gateway
