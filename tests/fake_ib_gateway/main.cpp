// A runnable fake IB Gateway for manual checks: serves one paper account until it is killed.
//   fake_ib_gateway [--port N] [--account ID] [--server-version V]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fake_ib_gateway/fake_ib_gateway.hpp"

namespace {
volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }
}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::string account = "DU1234567";
  int version = 176;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
    else if (std::strcmp(argv[i], "--account") == 0) account = argv[i + 1];
    else if (std::strcmp(argv[i], "--server-version") == 0) version = std::atoi(argv[i + 1]);
  }
  fake_ib::FakeIbGateway gateway(port);
  gateway.set_managed_accounts({account});
  gateway.set_server_version(version);
  gateway.add_account_value({"NetLiquidationByCurrency", "100000", "BASE", account});
  gateway.add_account_value({"TotalCashBalance", "50000", "BASE", account});
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::printf("%u\n", gateway.port());
  std::fflush(stdout);
  while (!stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}
