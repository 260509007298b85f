/*
 * Plays scripted visits to a loopback callback listener, one after another. The opener takes the
 * approval from the broker on the caller's thread, then starts a thread that builds each request
 * from it and sends it through visit_loopback. The replies are shared without a lock, so read them
 * after join(), which the destructor calls too.
 */
#include "fake_longbridge/browser_double.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fake_longbridge {

BrowserDouble::BrowserDouble(FakeLongbridge* broker, std::vector<Visit> visits, bool can_open)
    : broker_(broker), visits_(std::move(visits)), can_open_(can_open) {}

BrowserDouble::~BrowserDouble() { join(); }

void BrowserDouble::join() {
  if (thread_.joinable()) thread_.join();
}

std::function<bool(const std::string&)> BrowserDouble::opener() {
  // The lambda keeps `this`, so the double must outlive it. Join before opening again: assigning
  // to a joinable thread terminates the process.
  return [this](const std::string& address) {
    opened_.push_back(address);
    if (!can_open_) return false;
    if (broker_ != nullptr) approval_ = broker_->approve(address);
    thread_ = std::thread([this, address] {
      for (const auto& visit : visits_)
        replies_.push_back(visit_loopback(60355, visit, visit.request ? visit.request(address, approval_) : ""));
    });
    return true;
  };
}

Visit BrowserDouble::approved_redirect() {
  return {[](const std::string&, const std::optional<Approval>& a) {
    if (!a) return std::string("GET /callback?error=access_denied HTTP/1.1\r\nHost: 127.0.0.1:60355\r\n\r\n");
    return "GET /callback?code=" + a->code + "&state=" + a->state + " HTTP/1.1\r\nHost: 127.0.0.1:60355\r\n\r\n";
  }};
}

Visit BrowserDouble::raw(std::string bytes) {
  return {[bytes](const std::string&, const std::optional<Approval>&) { return bytes; }};
}

std::string visit_loopback(std::uint16_t port, const Visit& visit, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return "<no connection>";
  }
  if (!visit.wait_for_close_before_sending) {
    // With segment_bytes 4, ten bytes go out as 4, 4 and 2; zero makes one write.
    const std::size_t step = visit.segment_bytes == 0 ? bytes.size() : visit.segment_bytes;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      if (at > 0) std::this_thread::sleep_for(visit.pause_between_segments);
      const auto piece = std::string_view(bytes).substr(at, step);
      // A listener that already closed gives an error here instead of a SIGPIPE that would end the
      // process.
      if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
    }
    // Only the writing side shuts, so the reply can still be read.
    if (visit.close_after_sending) ::shutdown(fd, SHUT_WR);
  }
  std::string reply;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    reply.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return reply;
}

}  // namespace fake_longbridge
