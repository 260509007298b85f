// Getting a gateway start ready: the mode's private directories, the settings file, the agent
// archive, a new control token, and the command line with the environment that injects the
// agent. Nothing here starts the process.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "managed_gateway/process.hpp"
#include "managed_gateway/records.hpp"

namespace managed_gateway::launch {

// The settings IB Gateway reads from its settings directory: English, TLS, API only.
inline constexpr std::string_view JTS_INI = "[Logon]\nLocale=en_US\nUseSSL=true\n[IBGateway]\nApiOnly=true\n";
inline constexpr std::string_view JTS_INI_FILE = "jts.ini";
inline constexpr std::string_view HWID_FILE = ".hwid";

// The agent's options are quoted paths, a quote inside the root would end one early; and the
// agent's socket path must fit a socket address.
inline constexpr std::string_view UNSUPPORTED_GATEWAY_ROOT = "unsupported_gateway_root";
inline constexpr std::string_view CANNOT_CREATE_CONTROL_TOKEN = "cannot_create_control_token";

struct Command {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // Set over this process's environment.
  process::Environment environment;
  bool operator==(const Command&) const = default;
};

// 32 bytes of the secure generator as 64 lowercase hex digits; none when it cannot give them.
[[nodiscard]] std::optional<std::string> new_control_token();

// Prepares the root for a start of `launcher` in the configuration's mode and returns its
// command. An existing jts.ini and .hwid are kept; the archive and the token are new every time;
// the agent's endpoint files and socket are removed so that a stale one is never taken for the
// new agent's.
[[nodiscard]] std::expected<Command, std::string> prepare(const std::filesystem::path& root,
                                                          const state::Config& config,
                                                          const std::filesystem::path& launcher,
                                                          std::string_view agent_archive);

}  // namespace managed_gateway::launch
