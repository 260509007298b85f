#include "managed_gateway/system_parts.hpp"

#include <signal.h>

#include <memory>
#include <thread>

#include "base/net.hpp"
#include "managed_gateway/agent.hpp"
#include "managed_gateway/agent_archive.hpp"
#include "managed_gateway/config_watch.hpp"
#include "managed_gateway/control.hpp"
#include "managed_gateway/credentials.hpp"
#include "managed_gateway/discovery.hpp"
#include "managed_gateway/probe.hpp"
#include "managed_gateway/process.hpp"

namespace managed_gateway::supervisor {

namespace fs = std::filesystem;

Parts system_parts() {
  Parts parts;
  parts.now = [] { return Clock::now(); };
  // The pause is also when launchers let go earlier are reaped, so none stays a zombie.
  parts.sleep = [](Clock::duration pause) {
    std::this_thread::sleep_for(pause);
    process::reap_dropped();
  };
  parts.under_control = [](const std::function<void()>& pass) {
    try {
      auto hold = take_control();
      if (!hold) return false;
      pass();
    } catch (...) {
      // The hold has marked CONTROL broken on the way out; the next pass finds it so and ends.
    }
    return true;
  };
  parts.agent = [](const fs::path& root, std::string_view command) { return agent(root, command); };
  parts.agent_process_alive = [](const fs::path& root) {
    const auto pid = agent_process(root);
    return pid && ::kill(*pid, 0) == 0;
  };
  parts.port_accepts = [](std::uint16_t port) {
    return net::connect_loopback(port, net::Clock::now() + PORT_CHECK_TIMEOUT).has_value();
  };
  parts.validate = [](const state::Config& config) { return state::validate(config); };
  parts.load_credentials = [](const fs::path& root, std::string_view mode) {
    return state::load_credentials(root, mode);
  };
  parts.stop = [](const fs::path& root) { (void)stop(root); };
  // The probe's session and last outcome live as long as the parts, like the loop's own state.
  auto probe = std::make_shared<probe::Probe>();
  parts.probe = [probe](const state::Config& config, const fs::path& root) {
    return probe::probe_step(config, root, *probe, probe::Clock::now());
  };
  parts.close_probe = [probe] { probe::forget(*probe); };
  parts.agent_archive = [] {
    const auto bytes = agent_archive();
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  // Dropped launchers are reaped at the pauses, so a wait begins only when none is left.
  auto watch = std::make_shared<std::optional<ConfigWatch>>();
  parts.await_config_change = [watch](const fs::path& root, Clock::duration longest) {
    if (process::dropped_pending()) return;
    if (!*watch) watch->emplace(root);
    (*watch)->wait(std::chrono::duration_cast<std::chrono::milliseconds>(longest));
  };
  parts.start = [](const launch::Command& command) -> std::optional<ExitQuery> {
    std::shared_ptr<process::Child> child = process::spawn(command.program, command.arguments, command.environment);
    if (!child) return std::nullopt;
    return ExitQuery([child] { return child->has_exited(); });
  };
  return parts;
}

void supervise(const fs::path& root) {
  auto parts = system_parts();
  supervise(root, parts);
}

}  // namespace managed_gateway::supervisor
