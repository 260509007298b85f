/*
 * Runs save, start, stop and status against one root directory and answers with a fresh view of it
 * or an error code. Save and start hold CONTROL until they return and pass a chain of refusals
 * before their first write; stop leaves the locking to the shared stop operation, and status just
 * reads. Start launches no gateway here: it records in the stored configuration that one should
 * run and starts the watchdog.
 */
#include "managed_gateway/commands.hpp"

#include <system_error>

#include "base/failure.hpp"
#include "base/net.hpp"
#include "managed_gateway/agent.hpp"
#include "managed_gateway/discovery.hpp"
#include "managed_gateway/state_files.hpp"

namespace managed_gateway {

namespace fs = std::filesystem;

namespace {

// Any reply at all means a gateway of ours still runs: its settings must not change under it.
bool agent_answers(const fs::path& root) { return agent(root, "STATE").has_value(); }

// Something accepts on the mode's port: a connection made is closed at once.
bool port_taken(std::string_view mode) {
  // A failure to connect within 300 ms, a timeout included, counts as a free port.
  return net::connect_loopback(state::port_of(mode), net::Clock::now() + PORT_CHECK_TIMEOUT).has_value();
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

std::expected<View, std::string> save_at(const std::optional<fs::path>& root, Config settings,
                                         const std::optional<Credentials>& credentials) {
  auto control = take_control();
  if (!control) return std::unexpected(control.error());
  if (!root) return failure::of(UNAVAILABLE);
  const auto stored = state::config(*root);
  // Before the next test: a running gateway whose agent answers is "still stopping".
  if (agent_answers(*root)) return failure::of(GATEWAY_IS_STILL_STOPPING);
  if (stored.desiredRunning) return failure::of(STOP_GATEWAY_BEFORE_CHANGING_SETTINGS);
  if (port_taken(settings.mode)) return failure::of(EXTERNAL_GATEWAY_RUNNING);
  if (auto valid = state::validate(settings); !valid) return std::unexpected(valid.error());
  // Both flags are overwritten whatever the page sent, so a save can't mark the gateway to run.
  settings.enabled = true;
  settings.desiredRunning = false;
  if (credentials)
    if (auto saved = save_credentials(*root, settings.mode, *credentials); !saved)
      return std::unexpected(saved.error());
  // Found by loading the login back, not taken from the page: without new credentials, a login
  // saved earlier for this mode is enough, while a switch to a mode that has none ends in the
  // refusal below.
  settings.credentialsSaved = load_credentials(*root, settings.mode).has_value();
  if (!settings.credentialsSaved) return failure::of(state::CREDENTIALS_REQUIRED);
  if (auto saved = state::save_config(*root, settings); !saved) return std::unexpected(saved.error());
  READONLY.exchange(true);
  return view(*root);
}

std::expected<View, std::string> start_at(const std::optional<fs::path>& root, const WatchdogStarter& start) {
  auto control = take_control();
  if (!control) return std::unexpected(control.error());
  if (!root) return failure::of(UNAVAILABLE);
  auto stored = state::config(*root);
  // Tested before the agent, because a running gateway would answer STATE and a repeated start
  // would be reported as still stopping.
  if (stored.desiredRunning) return view(*root);
  if (agent_answers(*root)) return failure::of(GATEWAY_IS_STILL_STOPPING);
  if (port_taken(stored.mode)) return failure::of(EXTERNAL_GATEWAY_RUNNING);
  if (auto valid = state::validate(stored); !valid) return std::unexpected(valid.error());
  if (auto credentials = load_credentials(*root, stored.mode); !credentials)
    return std::unexpected(credentials.error());
  stored.enabled = true;
  stored.desiredRunning = true;
  // These files go before the configuration is set to run; a leftover desktop-stopped file would
  // tell the watchdog started below that the desktop had been quit on purpose.
  remove_quietly(*root / state::HALTED_FILE);
  remove_quietly(*root / state::AGENT_ENDPOINT_EXIT_FILE);
  remove_quietly(*root / state::DESKTOP_STOPPED_FILE);
  // Set before the save, since check_connection passes everything while READONLY is false: once
  // desiredRunning is stored, the guard is already active.
  READONLY.exchange(true);
  if (auto saved = state::save_config(*root, stored); !saved) return std::unexpected(saved.error());
  state::publish(*root, state::new_status(stored, state::PHASE_STARTING));
  // A watchdog that does not start leaves the gateway meant to run: the supervisor launches it.
  if (auto started = start(*root); !started) return std::unexpected(started.error());
  return view(*root);
}

std::expected<View, std::string> stop_at(const std::optional<fs::path>& root) {
  if (!root) return failure::of(UNAVAILABLE);
  // CONTROL must not be held here, as stop takes it. It is released before the view is read, so
  // the view may already show a later change.
  if (auto stopped = stop(*root); !stopped) return std::unexpected(stopped.error());
  return view(*root);
}

std::expected<View, std::string> status_at(const std::optional<fs::path>& root) {
  if (!root) return failure::of(UNAVAILABLE);
  return view(*root);
}

std::expected<View, std::string> managed_gateway_save(const Config& settings,
                                                      const std::optional<Credentials>& credentials) {
  return save_at(root(), settings, credentials);
}

std::expected<View, std::string> managed_gateway_start() { return start_at(root()); }
std::expected<View, std::string> managed_gateway_stop() { return stop_at(root()); }
std::expected<View, std::string> managed_gateway_status() { return status_at(root()); }

}  // namespace managed_gateway
