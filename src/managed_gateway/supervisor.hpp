// The supervisor: in passes two seconds apart it reads the configuration, asks the agent inside
// IB Gateway for its state, drives the next step of the login and the read-only set-up, proves
// the API session with the probe, starts the gateway again when it has gone, and publishes the
// outcome. It never signals or kills a gateway: a halt or its own end leaves a running one alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "managed_gateway/launch.hpp"
#include "managed_gateway/records.hpp"

namespace managed_gateway::supervisor {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr auto PASS_INTERVAL = std::chrono::seconds(2);
// While no gateway is meant to run, the longest wait for the configuration to change before the
// next pass reads it anyway.
inline constexpr auto IDLE_WAIT_LIMIT = std::chrono::seconds(60);
inline constexpr auto AGENT_START_LIMIT = std::chrono::seconds(120);
inline constexpr auto AUTHENTICATION_LIMIT = std::chrono::seconds(240);
inline constexpr auto CONFIGURATION_LIMIT = std::chrono::seconds(300);
inline constexpr std::uint32_t RESTART_BUDGET = 6;
inline constexpr std::uint32_t NETWORK_LOGIN_RETRIES = 3;

// Agent state words the pass acts on, besides the probe's "readonly_verified".
inline constexpr std::string_view LOGIN_REQUIRED = "login_required";
inline constexpr std::string_view SECOND_FACTOR_REQUIRED = "second_factor_required";
inline constexpr std::string_view CONFIGURATION_REQUIRED = "configuration_required";
inline constexpr std::string_view AUTHENTICATION_PENDING = "authentication_pending";
inline constexpr std::string_view LOGIN_CONNECTION_FAILED = "login_connection_failed";
inline constexpr std::string_view PAPER_NOTICE_REQUIRES_CONFIRMATION = "paper_notice_requires_confirmation";
inline constexpr std::string_view AUTHENTICATION_FAILED = "authentication_failed";

// Halt reasons.
inline constexpr std::string_view GATEWAY_LAUNCH_FAILED = "gateway_launch_failed";
inline constexpr std::string_view RESTART_BUDGET_EXHAUSTED = "restart_budget_exhausted";
inline constexpr std::string_view AGENT_START_TIMEOUT = "agent_start_timeout";
inline constexpr std::string_view AUTHENTICATION_TIMEOUT = "authentication_timeout";
inline constexpr std::string_view CONFIGURATION_TIMEOUT = "configuration_timeout";
inline constexpr std::string_view LOGIN_NETWORK_RETRY_EXHAUSTED = "login_network_retry_exhausted";
inline constexpr std::string_view UNSUPPORTED_LOGIN = "unsupported_login";
inline constexpr std::string_view INVALID_AUTHENTICATOR_SECRET = "invalid_authenticator_secret";
inline constexpr std::string_view UNSUPPORTED_CONFIGURATION = "unsupported_configuration";
inline constexpr std::string_view READONLY_VERIFICATION_FAILED = "readonly_verification_failed";

// Whether a started gateway process has ended, asked without blocking; none when the system
// cannot tell. Dropping it lets go of the process without touching it.
using ExitQuery = std::function<std::optional<bool>()>;

// What a pass works with; the real ones talk to the system, the tests' to fakes.
struct Parts {
  std::function<Instant()> now;
  std::function<void(Clock::duration)> sleep;
  // Runs `pass` holding the control mutex; false, without running it, when the mutex is broken.
  std::function<bool(const std::function<void()>& pass)> under_control;
  std::function<std::expected<std::string, std::string>(const std::filesystem::path& root, std::string_view command)>
      agent;
  // Whether the gateway process the root's agent endpoint names still runs; asked for a gateway
  // this loop did not start itself (one left by an earlier desktop process).
  std::function<bool(const std::filesystem::path& root)> agent_process_alive;
  // True when something accepts a TCP connection on 127.0.0.1 at the port.
  std::function<bool(std::uint16_t port)> port_accepts;
  std::function<std::expected<std::filesystem::path, std::string>(const state::Config&)> validate;
  std::function<std::expected<state::Credentials, std::string>(const std::filesystem::path& root,
                                                               std::string_view mode)>
      load_credentials;
  // Turns desiredRunning off, sends STOP and publishes "stopped"; takes the control mutex itself.
  std::function<void(const std::filesystem::path& root)> stop;
  // The readiness probe's step for a readonly_verified agent: the status to publish.
  std::function<state::Status(const state::Config&, const std::filesystem::path& root)> probe;
  // Closes the probe's API session and forgets its last outcome.
  std::function<void()> close_probe;
  std::function<std::string_view()> agent_archive;
  // Starts the gateway's launcher; none when it cannot be started.
  std::function<std::optional<ExitQuery>(const launch::Command&)> start;
  // Waits, at most `longest`, for the root's configuration to change; returns at once when it
  // cannot tell. Without it every pass follows the one before after the pass interval.
  std::function<void(const std::filesystem::path& root, Clock::duration longest)> await_config_change;
};

// In memory only: every process starts from `initial`.
struct State {
  std::optional<ExitQuery> child;
  Instant launch_time;
  Instant next_launch_time;
  std::uint32_t launch_count = 0;
  bool ever_ready = false;
  bool agent_seen = false;
  std::uint32_t network_retries = 0;
  std::optional<Instant> retry_deadline;
  // The last pass found the gateway not enabled or not meant to run.
  bool idle = false;
};

[[nodiscard]] State initial(Instant start);

// 5 s × 2^min(n, 6), at most 300 s: the pause after the n-th start since the last proven session.
[[nodiscard]] Clock::duration back_off(std::uint32_t launch_count);

// One pass, without the pause before it. False when the control mutex was broken.
[[nodiscard]] bool pass(const std::filesystem::path& root, Parts& parts, State& state);

// Pauses and passes until the control mutex is broken. While no gateway is meant to run and no
// started one is left to reap, the pause first waits for the configuration to change (at most
// IDLE_WAIT_LIMIT), so an app without a managed gateway does not read it every two seconds.
void supervise(const std::filesystem::path& root, Parts& parts);

// Records `reason` as the gateway's terminal state: `halted`, and a status of that phase.
void halt(const std::filesystem::path& root, const state::Config& config, std::string_view reason);

}  // namespace managed_gateway::supervisor
