#include "managed_gateway/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace managed_gateway::process {

namespace fs = std::filesystem;

namespace {

std::mutex DROPPED_MUTEX;
std::vector<pid_t> DROPPED;

// True when the child has ended and is now reaped; false while it runs; none when the system
// cannot tell (it is no child of ours any more).
std::optional<bool> reap_if_ended(pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return true;
    if (got == 0) return false;
    if (errno == EINTR) continue;
    return std::nullopt;
  }
}

std::vector<char*> pointers_of(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> argument_texts(const fs::path& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> texts{program.string()};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  return texts;
}

// This process's environment with every added name replaced by its new value.
std::vector<std::string> environment_with(const Environment& added) {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [added_name, value] : added) replaced = replaced || added_name == name;
    if (!replaced) out.emplace_back(text);
  }
  for (const auto& [name, value] : added) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

Child::~Child() {
  if (reaped_) return;
  if (reap_if_ended(pid_) != false) return;
  const std::lock_guard lock(DROPPED_MUTEX);
  DROPPED.push_back(pid_);
}

std::optional<bool> Child::has_exited() {
  reap_dropped();
  if (reaped_) return true;
  auto ended = reap_if_ended(pid_);
  if (ended == true) reaped_ = true;
  return ended;
}

void reap_dropped() {
  const std::lock_guard lock(DROPPED_MUTEX);
  std::erase_if(DROPPED, [](pid_t pid) { return reap_if_ended(pid) != false; });
}

bool dropped_pending() {
  const std::lock_guard lock(DROPPED_MUTEX);
  return !DROPPED.empty();
}

std::unique_ptr<Child> spawn(const fs::path& program, const std::vector<std::string>& arguments,
                             const Environment& added) {
  reap_dropped();
  auto argv_texts = argument_texts(program, arguments);
  auto env_texts = environment_with(added);
  auto argv = pointers_of(argv_texts);
  auto envp = pointers_of(env_texts);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return nullptr;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return nullptr;
  }
  bool prepared = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0 &&
                  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0) == 0 &&
                  posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
  // A session of its own: a terminal's Ctrl-C or hang-up aimed at this program must not end the
  // gateway, which outlives the process that started it.
  // It also starts with no signal blocked, whatever this thread blocks.
  sigset_t no_signals;
  sigemptyset(&no_signals);
  prepared = prepared && posix_spawnattr_setsigmask(&attributes, &no_signals) == 0 &&
             posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK) == 0;
  pid_t pid = -1;
  const bool started =
      prepared && ::posix_spawn(&pid, argv_texts.front().c_str(), &actions, &attributes, argv.data(), envp.data()) == 0;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (!started) return nullptr;
  return std::make_unique<Child>(pid);
}

std::expected<void, std::string> spawn_detached(const fs::path& program, const std::vector<std::string>& arguments) {
  auto argv_texts = argument_texts(program, arguments);
  auto argv = pointers_of(argv_texts);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));

  // Only async-signal-safe calls between fork and exec: this process may run other threads.
  const pid_t middle = ::fork();
  if (middle < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(std::string(std::strerror(error)));
  }
  if (middle == 0) {
    // The middle process ends at once and hands the grandchild to init, which reaps it.
    ::close(report[0]);
    const pid_t grandchild = ::fork();
    if (grandchild != 0) {
      if (grandchild < 0) {
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
      }
      ::_exit(0);
    }
    ::setsid();
    ::sigprocmask(SIG_SETMASK, &no_signals, nullptr);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(argv.front(), argv.data(), environ);
    const int error = errno;
    (void)!::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on a successful exec; an error number arrives when the start failed.
  int error = 0;
  ssize_t got;
  while ((got = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) return std::unexpected(std::string(std::strerror(error)));
  if (got != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(std::string("the process could not be started"));
  return {};
}

std::optional<fs::path> own_executable() {
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

}  // namespace managed_gateway::process
