#include "managed_gateway/control.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "managed_gateway/agent.hpp"
#include "managed_gateway/discovery.hpp"
#include "managed_gateway/state_files.hpp"
#include "managed_gateway/views.hpp"

extern char** environ;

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

// Reads until `count` bytes came or the writer closed its end.
std::size_t read_report(int fd, void* out, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    const auto n = ::read(fd, static_cast<char*>(out) + got, count - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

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
  if (hold.poisoned()) return std::unexpected(std::string(BUSY));
  return std::expected<ControlHold, std::string>(std::move(hold));
}

state::View view(const fs::path& root) { return state::view(root, state::search_roots()); }

std::expected<void, std::string> stop(const fs::path& root) {
  auto control = take_control();
  if (!control) return std::unexpected(control.error());
  auto stored = state::config(root);
  stored.desiredRunning = false;
  if (auto saved = state::save_config(root, stored); !saved) return saved;
  // The gateway ends by itself after STOP; nothing here waits for it or signals it.
  (void)agent(root, "STOP");
  READONLY.exchange(stored.enabled);
  state::publish(root, state::new_status(stored, state::PHASE_STOPPED));
  return {};
}

void explicit_quit() { explicit_quit_at(root()); }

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
  const auto failed = [] { return std::unexpected(std::string(WATCHDOG_START_FAILED)); };
  // Everything the children need is made before fork: after it only async-signal-safe calls.
  const std::string program = executable.string();
  const std::string mode(DESKTOP_WATCHDOG_ARGUMENT);
  const std::string root_text = root.string();
  char* const arguments[] = {const_cast<char*>(program.c_str()), const_cast<char*>(mode.c_str()),
                             const_cast<char*>(root_text.c_str()), nullptr};
  sigset_t no_signals;
  sigemptyset(&no_signals);

  // The watchdog's own errno comes back through this pipe when it cannot be started; a
  // successful exec closes the pipe without a word.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return failed();
  const pid_t middle = ::fork();
  if (middle < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return failed();
  }
  if (middle == 0) {
    // A middle process that ends at once hands the watchdog to init: it outlives us and never
    // waits as a zombie of a desktop process that keeps no handle to it.
    ::close(report[0]);
    const pid_t watchdog = ::fork();
    if (watchdog < 0) {
      const int cause = errno;
      (void)!::write(report[1], &cause, sizeof cause);
      ::_exit(1);
    }
    if (watchdog > 0) ::_exit(0);
    ::setsid();
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      if (null > STDERR_FILENO) ::close(null);
    }
    ::execve(program.c_str(), arguments, environ);
    const int cause = errno;
    (void)!::write(report[1], &cause, sizeof cause);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int cause = 0;
  const auto got = read_report(report[0], &cause, sizeof cause);
  ::close(report[0]);
  if (got != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return failed();
  return {};
}

std::expected<void, std::string> check_connection(const std::string& host, std::uint16_t port) {
  return check_connection_at(root(), host, port);
}

std::expected<void, std::string> check_connection_at(const std::optional<fs::path>& root, const std::string& host,
                                                     std::uint16_t port) {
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
