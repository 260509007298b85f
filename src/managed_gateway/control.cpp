/*
 * Keeps the process-wide root, lock and read-only flag, and builds the stop, quit, watchdog and
 * connection-guard operations on them. The root has to be set before the forms without a root
 * argument can do their work; the _at forms are given it directly. The operations share state
 * through files: stop rewrites the configuration and the status, and the guard judges a connection
 * by the view read back from the root.
 */
#include "managed_gateway/control.hpp"

#include <system_error>

#include "managed_gateway/agent.hpp"
#include "managed_gateway/discovery.hpp"
#include "managed_gateway/process.hpp"
#include "managed_gateway/state_files.hpp"
#include "managed_gateway/views.hpp"

namespace managed_gateway {

namespace fs = std::filesystem;

std::atomic<bool> READONLY{false};

namespace {

// Set once and never freed: every thread may read it for the life of the process.
std::atomic<const fs::path*>& ROOT() {
  static std::atomic<const fs::path*> value{nullptr};
  return value;
}

poisonable::Mutex& CONTROL() {
  static poisonable::Mutex value;
  return value;
}

}  // namespace

// Of several racing callers the compare-and-exchange lets one win; a loser frees its own copy,
// which no other thread has seen. The winner's copy stays allocated, so root() can read it without
// a lock.
std::expected<void, std::string> set_root(const fs::path& root) {
  auto* fresh = new fs::path(root);
  const fs::path* none = nullptr;
  if (ROOT().compare_exchange_strong(none, fresh)) return {};
  delete fresh;
  return std::unexpected(std::string(ALREADY_INITIALIZED));
}

std::optional<fs::path> root() {
  if (const auto* set = ROOT().load()) return *set;
  return std::nullopt;
}

std::expected<ControlHold, std::string> take_control() {
  ControlHold hold(CONTROL());
  // The hold is released by this return, so later callers can get BUSY as well instead of waiting
  // forever.
  if (hold.poisoned()) return std::unexpected(std::string(BUSY));
  return std::expected<ControlHold, std::string>(std::move(hold));
}

state::View view(const fs::path& root) { return state::view(root, state::search_roots()); }

std::expected<void, std::string> stop(const fs::path& root) {
  auto control = take_control();
  if (!control) return std::unexpected(control.error());
  auto stored = state::config(root);
  stored.desiredRunning = false;
  // Saved before the agent is asked, so after a failed write no STOP has been sent and the status
  // is untouched.
  if (auto saved = state::save_config(root, stored); !saved) return saved;
  // The gateway ends by itself after STOP; nothing here waits for it or signals it.
  (void)agent(root, "STOP");
  READONLY.exchange(stored.enabled);
  state::publish(root, state::new_status(stored, state::PHASE_STOPPED));
  return {};
}

void explicit_quit() { explicit_quit_at(root()); }

// The marker is written before the stop, so that it is in place by the time the configuration no
// longer asks for a running gateway. Neither failure holds up the quit.
void explicit_quit_at(const std::optional<fs::path>& root) {
  if (!root) return;
  (void)state::private_file(*root / state::DESKTOP_STOPPED_FILE, USER_QUIT);
  (void)stop(*root);
}

std::expected<void, std::string> start_watchdog(const fs::path& root) {
  std::error_code error;
  const auto executable = fs::read_symlink("/proc/self/exe", error);
  if (error || executable.empty()) return std::unexpected(std::string(DESKTOP_PATH_UNAVAILABLE));
  return start_watchdog_from(executable, root);
}

std::expected<void, std::string> start_watchdog_from(const fs::path& executable, const fs::path& root) {
  // Detached: it outlives us, and never waits as a zombie of a desktop that keeps no handle to it.
  if (!process::spawn_detached(executable, {std::string(DESKTOP_WATCHDOG_ARGUMENT), root.string()}))
    return std::unexpected(std::string(WATCHDOG_START_FAILED));
  return {};
}

std::expected<void, std::string> check_connection(const std::string& host, std::uint16_t port) {
  return check_connection_at(root(), host, port);
}

std::expected<void, std::string> check_connection_at(const std::optional<fs::path>& root, const std::string& host,
                                                     std::uint16_t port) {
  // With READONLY false no file is read and any host passes. With it set, a missing root is
  // refused, but a configuration not meant to run still passes.
  if (!READONLY.load()) return {};
  if (!root) return std::unexpected(std::string(UNAVAILABLE));
  const auto shown = view(*root);
  if (!shown.config.desiredRunning) return {};
  // Only the literal address: "localhost" or "::1" could reach some other listener.
  const bool ready = host == "127.0.0.1" && port == state::port_of(shown.config.mode) &&
                     shown.status.readonlyVerified && shown.status.apiSessionReady;
  if (ready) return {};
  return std::unexpected(std::string(NOT_READY_FOR_READ_ONLY));
}

}  // namespace managed_gateway
