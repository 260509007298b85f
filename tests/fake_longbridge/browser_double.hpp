// Stands in for the user's browser: the URL opener records the authorize address and, on a
// thread of its own, visits the callback listener with scripted raw requests, reading each reply
// until the listener closes. With no visits it does nothing, as a user who walks away.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_longbridge/fake_longbridge.hpp"

namespace fake_longbridge {

struct Visit {
  // The raw bytes to send, made from what the broker's page handed back (or the address alone).
  std::function<std::string(const std::string& authorize_url, const std::optional<Approval>& approval)> request;
  std::size_t segment_bytes = 0;                       // 0: one write; else that many bytes a write
  std::chrono::milliseconds pause_between_segments{0};
  bool wait_for_close_before_sending = false;          // connect and send nothing
  bool close_after_sending = false;                    // shut the writing side after the bytes
};

class BrowserDouble {
 public:
  // broker: whose page approves; null when the page is never answered.
  explicit BrowserDouble(FakeLongbridge* broker, std::vector<Visit> visits = {}, bool can_open = true);
  ~BrowserDouble();

  // The opener to hand to the authorization.
  std::function<bool(const std::string&)> opener();

  void join();
  std::vector<std::string> opened() const { return opened_; }
  // Bytes each visit received before the listener closed ("" for a close without reply);
  // valid after join().
  std::vector<std::string> replies() const { return replies_; }
  std::optional<Approval> approval() const { return approval_; }

  // A GET of the callback with the approval's code and state, as the broker redirects.
  static Visit approved_redirect();
  static Visit raw(std::string bytes);

 private:
  FakeLongbridge* broker_;
  std::vector<Visit> visits_;
  bool can_open_;
  std::vector<std::string> opened_;
  std::vector<std::string> replies_;
  std::optional<Approval> approval_;
  std::thread thread_;
};

// Sends bytes to 127.0.0.1:port and reads until the peer closes; "" when it closed at once.
std::string visit_loopback(std::uint16_t port, const Visit& visit, const std::string& bytes);

}  // namespace fake_longbridge
