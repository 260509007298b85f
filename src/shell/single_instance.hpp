// One running instance per data directory: the first launch holds an exclusive lock file there
// and listens on a Unix socket whose name it writes into the lock file; a later launch finds the
// lock taken, reads the name, checks that the listener is the same user, hands its arguments and
// working directory over the socket and ends. The instance answers launches of the same user only.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace single_instance {

inline constexpr std::string_view LOCK_FILE = "single-instance.lock";

enum class Outcome {
  primary,      // this process is the instance; call serve()
  handed_over,  // another instance runs and was told about this launch; end with status 0
};

// Creates the directory (0700) when missing, then takes the lock or hands over. Fails when the
// lock or the socket cannot be set up at all, and when the socket named in a held lock belongs
// to another user (nothing is sent to it).
[[nodiscard]] std::expected<Outcome, std::string> acquire(const std::filesystem::path& directory,
                                                          std::span<const std::string> arguments);

using Handler = std::function<void(std::vector<std::string> arguments, std::string working_directory)>;

// Serves later launches for the rest of the process, on a thread of its own; the handler runs
// there, once per hand-over, for launches of the same user only.
[[nodiscard]] std::expected<void, std::string> serve(Handler handler);

}  // namespace single_instance
