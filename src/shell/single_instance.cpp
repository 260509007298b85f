#include "shell/single_instance.hpp"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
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

// The socket lives in the abstract namespace, under a random name that the instance writes into
// its lock file: a path in the data directory could pass the 108 bytes a socket address holds,
// and an abstract name leaves nothing behind when the instance ends. Anyone on the machine can
// connect to an abstract socket, so both ends check that the other is this user.
constexpr std::string_view NAME_PREFIX = "vrl-desktop-instance-";
constexpr std::size_t NAME_RANDOM_HEX = 32;
constexpr std::size_t NAME_SIZE = NAME_PREFIX.size() + NAME_RANDOM_HEX;

std::optional<std::string> random_name() {
  unsigned char bytes[NAME_RANDOM_HEX / 2];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const auto got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string name(NAME_PREFIX);
  for (const unsigned char b : bytes) {
    name += HEX[b >> 4];
    name += HEX[b & 0x0F];
  }
  return name;
}

bool valid_name(std::string_view name) {
  if (name.size() != NAME_SIZE || !name.starts_with(NAME_PREFIX)) return false;
  for (const char c : name.substr(NAME_PREFIX.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

struct Address {
  sockaddr_un address{};
  socklen_t length = 0;
};

Address abstract_address(std::string_view name) {
  Address out;
  out.address.sun_family = AF_UNIX;
  // A leading NUL selects the abstract namespace; the name is the bytes after it, no terminator.
  std::memcpy(out.address.sun_path + 1, name.data(), name.size());
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return out;
}

// The name the running instance wrote into the lock file; none while it has not written it yet.
std::optional<std::string> read_name(int lock) {
  char buffer[NAME_SIZE + 2];
  ssize_t n;
  do n = ::pread(lock, buffer, sizeof buffer, 0);
  while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(NAME_SIZE + 1) || buffer[NAME_SIZE] != '\n') return std::nullopt;
  std::string name(buffer, NAME_SIZE);
  if (!valid_name(name)) return std::nullopt;
  return name;
}

bool write_name(int lock, const std::string& name) {
  const std::string line = name + "\n";
  return ::ftruncate(lock, 0) == 0 && ::pwrite(lock, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size());
}

bool peer_is_this_user(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer &&
         peer.uid == ::geteuid();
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
// this launch must not run a second copy, so it ends either way. Nothing is sent to a listener of
// another user.
std::expected<Outcome, std::string> hand_over(int lock, std::span<const std::string> arguments) {
  records::Json message = {{"arguments", std::vector<std::string>(arguments.begin(), arguments.end())},
                           {"workingDirectory", working_directory()}};
  const std::string text = message.dump(-1, ' ', false, records::Json::error_handler_t::replace) + "\n";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto name = read_name(lock)) {
      const Address address = abstract_address(*name);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return Outcome::handed_over;
      set_timeouts(fd, 5s);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0) {
        if (!peer_is_this_user(fd)) {
          ::close(fd);
          return std::unexpected(std::string("the instance socket of this data directory belongs to another user"));
        }
        if (write_all(fd, text)) (void)read_line(fd);
        ::close(fd);
        return Outcome::handed_over;
      }
      ::close(fd);
    }
    std::this_thread::sleep_for(50ms);
  }
  return Outcome::handed_over;
}

void answer(int fd, const Handler& handler) {
  if (!peer_is_this_user(fd)) return;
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

  const int lock = ::open((directory / LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return std::unexpected(system_error("cannot open the instance lock"));
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    const int reason = errno;
    if (reason != EWOULDBLOCK) {
      ::close(lock);
      errno = reason;
      return std::unexpected(system_error("cannot take the instance lock"));
    }
    auto outcome = hand_over(lock, arguments);
    ::close(lock);
    return outcome;
  }

  const auto name = random_name();
  if (!name) {
    ::close(lock);
    return std::unexpected(system_error("cannot draw the instance socket's name"));
  }
  const Address address = abstract_address(*name);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    ::close(lock);
    return std::unexpected(system_error("cannot create the instance socket"));
  }
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address.address), address.length) != 0 ||
      ::listen(listener, 8) != 0) {
    const std::string reason = system_error("cannot listen on the instance socket");
    ::close(listener);
    ::close(lock);
    return std::unexpected(reason);
  }
  // Written only once the socket listens, so a later launch that reads the name can connect.
  if (!write_name(lock, *name)) {
    const std::string reason = system_error("cannot write the instance lock");
    ::close(listener);
    ::close(lock);
    return std::unexpected(reason);
  }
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
