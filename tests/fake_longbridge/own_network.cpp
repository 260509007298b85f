/*
 * Replaces the process with unshare, whose shell brings loopback up and then execs the original
 * command line; the environment mark makes that second run return at once.
 */
#include "fake_longbridge/own_network.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace fake_longbridge {

void enter_own_network(int argc, char** argv) {
  static constexpr const char* MARK = "VRL_IN_OWN_NETWORK";
  if (std::getenv(MARK) != nullptr) return;
  ::setenv(MARK, "1", 1);
  std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("-rn"), const_cast<char*>("sh"),
                          const_cast<char*>("-c"), const_cast<char*>("ip link set lo up && exec \"$0\" \"$@\"")};
  // With sh -c, argv[0] becomes $0 and the rest $@.
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execvp("unshare", args.data());
  std::perror("unshare");
  std::exit(2);
}

}  // namespace fake_longbridge
