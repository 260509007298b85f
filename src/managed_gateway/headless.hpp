// The headless paper mode: supervises a paper gateway without the desktop, or does one thing
// and ends: stop the gateway, import paper credentials from standard input, print the status.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace managed_gateway::headless {

inline constexpr std::size_t MAX_IMPORT_BYTES = 16384;
inline constexpr std::string_view CREDENTIALS_SAVED = "credentials_saved";

// What the one-shot actions and the supervisor need of the rest of the managed gateway.
struct Parts {
  std::function<void(const std::filesystem::path& root)> stop;
  // Claims the process's root for this one when none is set yet.
  std::function<void(const std::filesystem::path& root)> claim_root;
  std::function<void(const std::filesystem::path& root)> supervise;
};

// `arguments` are those after "--gateway-paper-experiment": the root, then an optional action.
// Prints only "credentials_saved", an import's error code, or the status view.
void run(const std::vector<std::string>& arguments, Parts& parts, std::FILE* in = stdin, std::FILE* out = stdout,
         std::FILE* err = stderr);

}  // namespace managed_gateway::headless
