// Process start-up: the process modes, the desktop shell, the setup step and the event loop.
#pragma once

namespace startup {

// Returns only when the process ran one of the managed gateway's process modes; otherwise the
// process ends from inside the event loop.
void run(int argc, char** argv);

}  // namespace startup
