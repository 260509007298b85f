// The managed gateway's test program. It runs in a network namespace of its own, because the
// gateway's API ports 4001 and 4002 are fixed and nothing else on the machine may answer on them.
//
// It is also the watchdog that `start_watchdog` starts (this program is then the running
// executable): it leaves word of how it was started in the root directory and ends.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "fake_longbridge/own_network.hpp"
#include "managed_gateway/support.hpp"

namespace {

std::string link_of(const char* path) {
  char target[512];
  const auto n = ::readlink(path, target, sizeof target - 1);
  return n < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(n));
}

int run_as_watchdog(const char* root) {
  std::ofstream word(std::string(root) + "/" + std::string(gateway_test::WATCHDOG_WORD) + ".tmp");
  word << "args --desktop-watchdog " << root << "\n"
       << "stdin " << link_of("/proc/self/fd/0") << "\n"
       << "stdout " << link_of("/proc/self/fd/1") << "\n"
       << "stderr " << link_of("/proc/self/fd/2") << "\n"
       << "session-leader " << (::getsid(0) == ::getpid() ? "yes" : "no") << "\n";
  word.close();
  // Published whole, so the test never reads a half-written word.
  std::rename((std::string(root) + "/" + std::string(gateway_test::WATCHDOG_WORD) + ".tmp").c_str(),
              (std::string(root) + "/" + std::string(gateway_test::WATCHDOG_WORD)).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--desktop-watchdog") return run_as_watchdog(argv[2]);
  fake_longbridge::enter_own_network(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
