// The files under the managed gateway's root directory, and the few functions that write and
// read the configuration and the status. Every process of the managed gateway shares its state
// only through these files.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "managed_gateway/records.hpp"

namespace managed_gateway::state {

inline constexpr std::string_view CANNOT_WRITE_GATEWAY_STATE = "cannot_write_gateway_state";
inline constexpr std::string_view CANNOT_PUBLISH_GATEWAY_STATE = "cannot_publish_gateway_state";
inline constexpr std::string_view INVALID_CONFIG = "invalid_config";

inline constexpr std::string_view ROOT_DIRECTORY_NAME = "managed-gateway";
inline constexpr std::string_view CONFIG_FILE = "config.json";
inline constexpr std::string_view STATUS_FILE = "status.json";
inline constexpr std::string_view HALTED_FILE = "halted";
inline constexpr std::string_view DESKTOP_STOPPED_FILE = "desktop-stopped";
inline constexpr std::string_view DESKTOP_LOCK_FILE = "desktop.lock";
inline constexpr std::string_view WATCHDOG_LOCK_FILE = "watchdog.lock";
inline constexpr std::string_view AGENT_ENDPOINT_FILE = "agent.endpoint";
inline constexpr std::string_view AGENT_ENDPOINT_EXIT_FILE = "agent.endpoint.exit";
// The agent's control socket: the endpoint's path with ".sock" added, as the exit file adds ".exit".
inline constexpr std::string_view AGENT_SOCKET_FILE = "agent.endpoint.sock";
inline constexpr std::string_view CONTROL_TOKEN_FILE = "control-token";
inline constexpr std::string_view AGENT_ARCHIVE_FILE = "vrl-gateway-agent.jar";
inline constexpr std::string_view CREDENTIALS_DIRECTORY = "credentials";
inline constexpr std::string_view HOME_DIRECTORY = "home";
inline constexpr std::string_view SETTINGS_DIRECTORY = "settings";

enum class ReadOutcome { read, missing, failed };

// The whole file, read as the private file store reads: a link at the name is not followed, a
// FIFO or device is not waited on, only a regular file is read. `missing` only when nothing is
// at the name, so that any other trouble can be told apart from a file never written.
[[nodiscard]] ReadOutcome read_state_file(const std::filesystem::path& path, std::string& out);
// The same, none for anything but a file read whole.
[[nodiscard]] std::optional<std::string> read_state_file(const std::filesystem::path& path);

// The root inside the application's local data directory.
[[nodiscard]] std::filesystem::path root_of(const std::filesystem::path& data_directory);

// Replaces the file atomically with mode 0600 through a new "<stem>.<random>.tmp" beside it,
// synced to disk before the rename; the temporary file is removed again when the write fails.
[[nodiscard]] std::expected<void, std::string> private_file(const std::filesystem::path& target,
                                                            std::string_view bytes);

[[nodiscard]] std::expected<void, std::string> save_config(const std::filesystem::path& root,
                                                           const Config& config);

// Never fails. No config.json: the default configuration, not enabled. One that exists but
// cannot be read or parsed: the default configuration, enabled, so the read-only guard stays on.
[[nodiscard]] Config config(const std::filesystem::path& root);

// A failure leaves the previous status.json; nobody is told.
void publish(const std::filesystem::path& root, const Status& status);

// status.json as read: none when it is missing or does not read.
[[nodiscard]] std::optional<Status> stored_status(const std::filesystem::path& root);

}  // namespace managed_gateway::state
