#include "managed_gateway/system_parts.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include "managed_gateway/agent.hpp"
#include "managed_gateway/credentials.hpp"
#include "managed_gateway/discovery.hpp"
#include "managed_gateway/process.hpp"

namespace managed_gateway::supervisor {

namespace fs = std::filesystem;

namespace {

// Stand-ins until the control mutex, stop, the probe and the archive are built.
std::mutex PENDING_CONTROL;

}  // namespace

bool port_accepts(std::uint16_t port, std::chrono::milliseconds timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  if (!accepted && errno == EINPROGRESS) {
    pollfd waiting{.fd = fd, .events = POLLOUT, .revents = 0};
    int error = 0;
    socklen_t length = sizeof error;
    accepted = ::poll(&waiting, 1, static_cast<int>(timeout.count())) == 1 &&
               ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  ::close(fd);
  return accepted;
}

Parts system_parts() {
  Parts parts;
  parts.now = [] { return Clock::now(); };
  // The pause is also when launchers let go earlier are reaped, so none stays a zombie.
  parts.sleep = [](Clock::duration pause) {
    std::this_thread::sleep_for(pause);
    process::reap_dropped();
  };
  parts.under_control = [](const std::function<void()>& pass) {
    const std::lock_guard lock(PENDING_CONTROL);
    pass();
    return true;
  };
  parts.agent = [](const fs::path& root, std::string_view command) { return agent(root, command); };
  parts.port_accepts = [](std::uint16_t port) { return port_accepts(port); };
  parts.validate = [](const state::Config& config) { return state::validate(config); };
  parts.load_credentials = [](const fs::path& root, std::string_view mode) {
    return state::load_credentials(root, mode);
  };
  parts.stop = [](const fs::path&) {};
  parts.probe = [](const state::Config& config, const fs::path&) {
    auto status = state::new_status(config, "api_unavailable");
    status.readonlyVerified = true;
    return status;
  };
  parts.close_probe = [] {};
  parts.agent_archive = [] { return std::string_view(); };
  parts.start = [](const launch::Command& command) -> std::optional<ExitQuery> {
    std::shared_ptr<process::Child> child = process::spawn(command.program, command.arguments, command.environment);
    if (!child) return std::nullopt;
    return ExitQuery([child] { return child->has_exited(); });
  };
  return parts;
}

void supervise(const fs::path& root) {
  auto parts = system_parts();
  supervise(root, parts);
}

}  // namespace managed_gateway::supervisor
