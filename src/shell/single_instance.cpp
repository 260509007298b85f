#include "shell/single_instance.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "base/records.hpp"

namespace single_instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::size_t MAX_MESSAGE = 1 << 20;

int LOCK_FD = -1;
int LISTEN_FD = -1;

std::string system_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

std::expected<sockaddr_un, std::string> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path)
    return std::unexpected("the instance socket path is too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to the first newline; nothing when the peer stops early or sends too much.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char buffer[4096];
  while (line.size() <= MAX_MESSAGE) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(n));
    if (const auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
  return std::nullopt;
}

std::string working_directory() {
  std::error_code error;
  const auto cwd = fs::current_path(error);
  return error ? std::string() : cwd.string();
}

// The running instance is told about this launch; a stalled or half-started instance still means
// this launch must not run a second copy, so it ends either way.
void hand_over(const sockaddr_un& address, std::span<const std::string> arguments) {
  records::Json message = {{"arguments", std::vector<std::string>(arguments.begin(), arguments.end())},
                           {"workingDirectory", working_directory()}};
  const std::string text = message.dump(-1, ' ', false, records::Json::error_handler_t::replace) + "\n";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    set_timeouts(fd, 5s);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      if (write_all(fd, text)) (void)read_line(fd);
      ::close(fd);
      return;
    }
    ::close(fd);
    std::this_thread::sleep_for(50ms);
  }
}

void answer(int fd, const Handler& handler) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) return;
  set_timeouts(fd, 2s);
  const auto line = read_line(fd);
  if (!line) return;
  const auto parsed = records::parse(*line);
  if (!parsed || !parsed->is_object()) return;
  const auto arguments = records::read<std::vector<std::string>>(parsed->value("arguments", records::Json()));
  const auto cwd = records::read<std::string>(parsed->value("workingDirectory", records::Json()));
  if (!arguments || !cwd) return;
  handler(*arguments, *cwd);
  (void)write_all(fd, "ok\n");
}

}  // namespace

std::expected<Outcome, std::string> acquire(const fs::path& directory, std::span<const std::string> arguments) {
  std::error_code error;
  if (!fs::exists(directory, error)) {
    fs::create_directories(directory, error);
    if (error) return std::unexpected("cannot create " + directory.string() + ": " + error.message());
    fs::permissions(directory, fs::perms::owner_all, error);
  }
  const auto address = socket_address(directory / SOCKET_FILE);
  if (!address) return std::unexpected(address.error());

  const int lock = ::open((directory / LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return std::unexpected(system_error("cannot open the instance lock"));
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    const int reason = errno;
    ::close(lock);
    if (reason != EWOULDBLOCK) {
      errno = reason;
      return std::unexpected(system_error("cannot take the instance lock"));
    }
    hand_over(*address, arguments);
    return Outcome::handed_over;
  }

  // Holding the lock makes any socket file left there a stale one of an ended instance.
  ::unlink(address->sun_path);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    ::close(lock);
    return std::unexpected(system_error("cannot create the instance socket"));
  }
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(listener, 8) != 0) {
    const std::string reason = system_error("cannot listen on the instance socket");
    ::close(listener);
    ::close(lock);
    return std::unexpected(reason);
  }
  ::chmod(address->sun_path, 0600);
  LOCK_FD = lock;
  LISTEN_FD = listener;
  return Outcome::primary;
}

std::expected<void, std::string> serve(Handler handler) {
  if (LISTEN_FD < 0) return std::unexpected(std::string("the instance lock is not held"));
  try {
    std::thread([handler = std::move(handler)] {
      pthread_setname_np(pthread_self(), "vrl-instance");
      while (true) {
        const int fd = ::accept4(LISTEN_FD, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        answer(fd, handler);
        ::close(fd);
      }
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace single_instance
