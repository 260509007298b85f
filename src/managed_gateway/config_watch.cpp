#include "managed_gateway/config_watch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <cstring>
#include <string_view>

#include "managed_gateway/state_files.hpp"

namespace managed_gateway {

namespace {

// What can change the file's content or presence: writers replace it by a rename (atomic_file),
// so a move into the directory is the usual event; an in-place write, a creation or a removal
// are watched as well. The directory itself going away ends the watch.
constexpr std::uint32_t EVENTS = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

ConfigWatch::ConfigWatch(std::filesystem::path root) : root_(std::move(root)) {}

void ConfigWatch::wait(std::chrono::milliseconds longest) {
  if (!watching_) {
    inotify_ = file_descriptor::Owned(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (inotify_.get() < 0) return;
    watching_ = ::inotify_add_watch(inotify_.get(), root_.c_str(), EVENTS) >= 0;
    // A change made before the watch began is seen by the pass that follows, which reads the file.
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + longest;
  alignas(inotify_event) std::array<char, 4096> buffer{};
  for (;;) {
    // Rounded up, so that the wait never ends before its limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd ready{.fd = inotify_.get(), .events = POLLIN, .revents = 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled == 0) return;
    if (polled < 0) {
      if (errno == EINTR) continue;
      watching_ = false;
      return;
    }
    const ssize_t got = ::read(inotify_.get(), buffer.data(), buffer.size());
    if (got <= 0) {
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      watching_ = false;
      return;
    }
    bool changed = false;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event event;
      std::memcpy(&event, buffer.data() + at, sizeof(event));
      const char* raw = buffer.data() + at + sizeof(inotify_event);
      const std::string_view name(raw, event.len > 0 ? ::strnlen(raw, event.len) : 0);
      if ((event.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
        watching_ = false;
        changed = true;
      } else if (name == state::CONFIG_FILE) {
        changed = true;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    }
    if (changed) return;
  }
}

}  // namespace managed_gateway
