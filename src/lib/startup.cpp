#include "lib/startup.hpp"

#include <cstdio>
#include <cstdlib>

#include "managed_gateway/managed_gateway.hpp"

namespace startup {

void run(int argc, char** argv) {
  if (managed_gateway::background_mode(argc, argv)) return;
  std::fputs("Failed to setup app: the desktop shell is not built yet\n", stderr);
  std::exit(101);
}

}  // namespace startup
