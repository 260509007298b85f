// Test programs that need the fixed Longbridge ports (the OAuth callback's 60355, the test
// profile's broker origin) run in a network namespace of their own, with only loopback up.
#pragma once

namespace fake_longbridge {

// Re-executes the program inside a new user and network namespace unless it already runs in
// one; returns only inside it. Ends the process when the namespace cannot be made.
void enter_own_network(int argc, char** argv);

}  // namespace fake_longbridge
