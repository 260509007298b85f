// What the managed gateway's tests share: a fresh data directory with an installed IB Gateway
// under a HOME of its own, the files' bytes, and a listener that stands for another program on a
// gateway port.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/local_secrets.hpp"
#include "base/net.hpp"
#include "managed_gateway/discovery.hpp"
#include "managed_gateway/records.hpp"
#include "managed_gateway/state_files.hpp"
#include "support/temporary_folder.hpp"

namespace gateway_test {

namespace fs = std::filesystem;

// The file the test program, started as the watchdog, leaves in the root.
inline constexpr std::string_view WATCHDOG_WORD = "watchdog-started";

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A data directory of its own, its managed-gateway root, HOME with an IB Gateway installed in its
// Applications folder, and the private store's key kept beside them. Removed at the end.
class TemporaryRoot {
 public:
  TemporaryRoot() {
    root_ = managed_gateway::state::root_of(base_ / "data");
    fs::create_directories(root_);
    bundle_ = base_ / "home" / "Applications" / "IB Gateway 10.30.app";
    fs::create_directories(bundle_ / "Contents" / "MacOS");
    write_bytes(bundle_ / managed_gateway::state::BUNDLE_LAUNCHER, "#!/bin/sh\n");
    ::setenv("HOME", (base_ / "home").c_str(), 1);
    ::setenv(local_secrets::KEY_DIRECTORY_ENV, (base_ / "keys").c_str(), 1);
  }
  ~TemporaryRoot() { ::unsetenv(local_secrets::KEY_DIRECTORY_ENV); }
  TemporaryRoot(const TemporaryRoot&) = delete;
  TemporaryRoot& operator=(const TemporaryRoot&) = delete;

  [[nodiscard]] const fs::path& root() const { return root_; }
  [[nodiscard]] const fs::path& bundle() const { return bundle_; }
  [[nodiscard]] fs::path file(std::string_view name) const { return root_ / name; }

  // What the page sends: it may say anything about enabled and desiredRunning.
  [[nodiscard]] managed_gateway::state::Config settings(std::string mode = "paper") const {
    return {.gatewayPath = bundle_.string(), .mode = std::move(mode), .enabled = false, .desiredRunning = true,
            .credentialsSaved = false, .acceptPaperNotice = true};
  }

 private:
  test_support::TemporaryFolder folder_{"vrl-gateway"};
  const fs::path& base_ = folder_.path();
  fs::path root_;
  fs::path bundle_;
};

inline managed_gateway::state::Credentials sample_credentials() {
  return {.username = "  trader ", .password = "correct horse", .totp = "JBSWY3DPEHPK3PXP"};
}

// Another program accepting connections on 127.0.0.1 at a fixed port.
class Listener {
 public:
  explicit Listener(std::uint16_t port) : listener_(listen(port)) {}

 private:
  static net::Listener listen(std::uint16_t port) {
    auto listener = net::Listener::on_loopback(port, 8);
    if (!listener) throw std::runtime_error("listener: bind failed on port " + std::to_string(port));
    return std::move(*listener);
  }
  net::Listener listener_;
};

}  // namespace gateway_test
