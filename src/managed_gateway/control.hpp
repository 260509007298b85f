// The managed gateway's process-wide state and the operations that its commands, its supervisor,
// its process modes and the quit confirmation share.
//
// CONTROL serialises every change of the gateway's state within the process: each of save, start
// and `stop` holds it from start to end, and so does each supervisor pass. `view` and
// `check_connection` take no lock: they read the state files, which are only ever replaced whole.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/poisonable.hpp"
#include "managed_gateway/credentials.hpp"
#include "managed_gateway/records.hpp"

namespace managed_gateway {

inline constexpr std::string_view UNAVAILABLE = "gateway_manager_unavailable";
inline constexpr std::string_view BUSY = "gateway_manager_busy";
inline constexpr std::string_view ALREADY_INITIALIZED = "gateway_manager_already_initialized";
inline constexpr std::string_view DESKTOP_PATH_UNAVAILABLE = "desktop_path_unavailable";
inline constexpr std::string_view WATCHDOG_START_FAILED = "watchdog_start_failed";
// Something other than our gateway already serves the mode's API port.
inline constexpr std::string_view EXTERNAL_GATEWAY_RUNNING = "external_gateway_running";
// The read-only guard's refusal of an account snapshot.
inline constexpr std::string_view NOT_READY_FOR_READ_ONLY =
    "Managed Gateway is not ready for a verified read-only connection";

// The first argument of the executable's watchdog mode; the root directory follows it.
inline constexpr std::string_view DESKTOP_WATCHDOG_ARGUMENT = "--desktop-watchdog";
// What desktop-stopped holds after a confirmed quit.
inline constexpr std::string_view USER_QUIT = "user_quit";
// How long the port check before a save, a start or a launch waits for a connection.
inline constexpr std::chrono::milliseconds PORT_CHECK_TIMEOUT{300};

// True while the local IB Gateway is managed with its API in read-only mode. The Interactive
// Brokers execution reads it before every run and refuses orders while it is set; once a
// configuration was saved in a data directory it is set in every later run.
extern std::atomic<bool> READONLY;

// ROOT: the managed-gateway directory of this process, set once (by the desktop's install or
// the headless paper mode) and never changed. A second setting fails with ALREADY_INITIALIZED.
[[nodiscard]] std::expected<void, std::string> set_root(const std::filesystem::path& root);
[[nodiscard]] std::optional<std::filesystem::path> root();

// CONTROL, held for as long as the returned object lives. Waits as long as needed; fails with
// BUSY once a holder has ended by exception, since the state it was changing may be half done.
using ControlHold = poisonable::Lock;
[[nodiscard]] std::expected<ControlHold, std::string> take_control();

using state::load_credentials;
using state::save_credentials;

// The View of the root: the stored configuration, the status as the page should see it and the
// installations found under /Applications and HOME. Never fails, takes no lock.
[[nodiscard]] state::View view(const std::filesystem::path& root);

// Marks the gateway no longer meant to run, asks its agent to stop (without waiting, killing
// nothing), sets READONLY to the stored `enabled` and publishes "stopped". Takes CONTROL
// itself, so a caller must not hold it. A failed save of the configuration changes nothing else.
[[nodiscard]] std::expected<void, std::string> stop(const std::filesystem::path& root);

// Before the application exits on a confirmed quit: tells the watchdog the desktop was quit on
// purpose, then stops the gateway. Failures are ignored; without ROOT nothing happens.
void explicit_quit();
void explicit_quit_at(const std::optional<std::filesystem::path>& root);

// Starts this executable in its watchdog mode for the root and lets it go: it outlives this
// process, and a second one for the same root ends by itself.
[[nodiscard]] std::expected<void, std::string> start_watchdog(const std::filesystem::path& root);
// The same with another executable, so a test can run one of its own or one that is missing.
[[nodiscard]] std::expected<void, std::string> start_watchdog_from(const std::filesystem::path& executable,
                                                                   const std::filesystem::path& root);

// The read-only guard before every Interactive Brokers account snapshot: passes unless READONLY
// is set and a managed gateway is meant to run; then passes only for 127.0.0.1 at the mode's
// port with a fresh status that shows the read-only setting verified and the API session ready.
[[nodiscard]] std::expected<void, std::string> check_connection(const std::string& host, std::uint16_t port);
[[nodiscard]] std::expected<void, std::string> check_connection_at(const std::optional<std::filesystem::path>& root,
                                                                   const std::string& host, std::uint16_t port);

}  // namespace managed_gateway
