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
#include <thread>
#include <unistd.h>

#include "base/net.hpp"
#include "base/records.hpp"

namespace single_instance {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t MAX_MESSAGE = 1 << 20;

int LOCK_FD = -1;
// Lives for the rest of the process, with the thread that serves it.
net::Listener* LISTENER = nullptr;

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

bool peer_is_this_user(const net::Stream& stream) {
  const auto peer = net::peer_of(stream);
  return peer && peer->uid == ::geteuid();
}

// Reads up to the first newline before the deadline; nothing when the peer stops early or sends
// too much.
std::optional<std::string> read_line(const net::Stream& stream, net::Clock::time_point deadline) {
  std::string line;
  char buffer[4096];
  while (line.size() <= MAX_MESSAGE) {
    const auto read = net::read_some(stream, buffer, deadline);
    if (read.status != net::ReadResult::Status::data) return std::nullopt;
    line.append(buffer, read.size);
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
  using namespace std::chrono_literals;
  records::Json message = {{"arguments", std::vector<std::string>(arguments.begin(), arguments.end())},
                           {"workingDirectory", working_directory()}};
  const std::string text = message.dump(-1, ' ', false, records::Json::error_handler_t::replace) + "\n";
  const auto deadline = net::Clock::now() + 5s;
  while (net::Clock::now() < deadline) {
    if (const auto name = read_name(lock)) {
      if (auto stream = net::connect_abstract(*name, deadline)) {
        if (!peer_is_this_user(*stream))
          return std::unexpected(std::string("the instance socket of this data directory belongs to another user"));
        if (net::write_all(*stream, text, net::Clock::now() + 5s)) (void)read_line(*stream, net::Clock::now() + 5s);
        return Outcome::handed_over;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return Outcome::handed_over;
}

void answer(const net::Stream& stream, const Handler& handler) {
  using namespace std::chrono_literals;
  if (!peer_is_this_user(stream)) return;
  const auto line = read_line(stream, net::Clock::now() + 2s);
  if (!line) return;
  const auto parsed = records::parse(*line);
  if (!parsed || !parsed->is_object()) return;
  const auto arguments = records::read<std::vector<std::string>>(parsed->value("arguments", records::Json()));
  const auto cwd = records::read<std::string>(parsed->value("workingDirectory", records::Json()));
  if (!arguments || !cwd) return;
  handler(*arguments, *cwd);
  (void)net::write_all(stream, "ok\n", net::Clock::now() + 2s);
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
  auto listener = net::Listener::abstract(*name, 8);
  if (!listener) {
    const std::string reason = "cannot listen on the instance socket: " + listener.error();
    ::close(lock);
    return std::unexpected(reason);
  }
  // Written only once the socket listens, so a later launch that reads the name can connect.
  if (!write_name(lock, *name)) {
    const std::string reason = system_error("cannot write the instance lock");
    ::close(lock);
    return std::unexpected(reason);
  }
  LOCK_FD = lock;
  LISTENER = new net::Listener(std::move(*listener));
  return Outcome::primary;
}

std::expected<void, std::string> serve(Handler handler) {
  if (!LISTENER) return std::unexpected(std::string("the instance lock is not held"));
  try {
    std::thread([handler = std::move(handler)] {
      pthread_setname_np(pthread_self(), "vrl-instance");
      while (true) {
        auto stream = LISTENER->accept(net::Clock::time_point::max());
        if (!stream) {
          if (stream.error().timed_out) continue;
          return;
        }
        answer(*stream, handler);
      }
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace single_instance
