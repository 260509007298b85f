// Child processes of the managed gateway: the IB Gateway launcher, which the supervisor watches
// without ever signalling it, and the detached processes (the watchdog, a relaunched desktop)
// that outlive their parent. No child is left a zombie.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace managed_gateway::process {

using Environment = std::vector<std::pair<std::string, std::string>>;

// A started process this program watches. Dropping the handle neither signals nor waits: a
// process still running then is reaped later by `reap_dropped`.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Asks without blocking; none when the system cannot tell.
  [[nodiscard]] std::optional<bool> has_exited();
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// Starts `program` with `arguments` and the environment of this process with `added` set over it,
// its standard streams on the null device, in this process's working directory.
[[nodiscard]] std::unique_ptr<Child> spawn(const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments, const Environment& added);

// Starts `program` as a grandchild that the system reaps, so nobody waits for it; its standard
// streams on the null device, environment and working directory inherited. Fails when it could
// not be executed.
[[nodiscard]] std::expected<void, std::string> spawn_detached(const std::filesystem::path& program,
                                                              const std::vector<std::string>& arguments);

// Reaps the dropped children that have ended since; never blocks.
void reap_dropped();

// Whether a dropped child is still waiting to be reaped.
[[nodiscard]] bool dropped_pending();

// The path of the running executable.
[[nodiscard]] std::optional<std::filesystem::path> own_executable();

}  // namespace managed_gateway::process
