#include "managed_gateway/supervisor.hpp"

#include <sodium.h>

#include <algorithm>

#include "base/text.hpp"
#include "managed_gateway/control.hpp"
#include "managed_gateway/probe.hpp"
#include "managed_gateway/state_files.hpp"

namespace managed_gateway::supervisor {

namespace fs = std::filesystem;

namespace {

constexpr auto FIRST_NETWORK_RETRY_PAUSE = std::chrono::seconds(15);

// Standard alphabet with padding, over the text's bytes as stored.
std::string base64(std::string_view text) {
  std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::string command_line(std::string_view word, std::initializer_list<std::string> arguments) {
  std::string line(word);
  for (const auto& argument : arguments) line += "\t" + argument;
  return line;
}

// One active pass; the state of the pass lives in these members for its length.
class Pass {
 public:
  Pass(const fs::path& root, Parts& parts, State& state, const state::Config& config)
      : root_(root), parts_(parts), state_(state), config_(config) {}

  // True when the user quit the gateway: the caller stops it once the control mutex is free.
  bool run() {
    READONLY.exchange(true);
    if (auto halted = state::read_state_file(root_ / state::HALTED_FILE); halted && text::valid_utf8(*halted)) {
      parts_.close_probe();
      publish(text::trim_white_space(*halted));
      return false;
    }
    auto reply = parts_.agent(root_, "STATE");
    if (!reply || *reply != probe::READONLY_VERIFIED) parts_.close_probe();
    if (!reply) return agent_silent();
    on_state(*reply);
    state_.agent_seen = true;
    return false;
  }

 private:
  void publish(std::string_view phase) { state::publish(root_, state::new_status(config_, phase)); }
  void halt(std::string_view reason) { supervisor::halt(root_, config_, reason); }
  Clock::duration elapsed() const { return parts_.now() - state_.launch_time; }

  void on_state(const std::string& word) {
    if (word == probe::READONLY_VERIFIED) return prove();
    if (word == LOGIN_REQUIRED) return log_in();
    if (word == SECOND_FACTOR_REQUIRED) return second_factor();
    if (word == CONFIGURATION_REQUIRED) {
      if (elapsed() > CONFIGURATION_LIMIT) return halt(CONFIGURATION_TIMEOUT);
      auto reply = parts_.agent(root_, "CONFIGURE");
      if (reply && (*reply == UNSUPPORTED_CONFIGURATION || *reply == READONLY_VERIFICATION_FAILED))
        return halt(*reply);
      return publish(word);
    }
    if (word == AUTHENTICATION_PENDING) {
      if (elapsed() > AUTHENTICATION_LIMIT) return halt(AUTHENTICATION_TIMEOUT);
      return publish(word);
    }
    if (word == LOGIN_CONNECTION_FAILED) {
      if (!retry_network_login()) return;
      return publish(word);
    }
    if (word == PAPER_NOTICE_REQUIRES_CONFIRMATION) {
      if (config_.mode == state::MODE_PAPER && config_.acceptPaperNotice)
        (void)parts_.agent(root_, command_line("ACCEPT_PAPER_NOTICE", {"paper"}));
      return publish(word);
    }
    if (word == AUTHENTICATION_FAILED) return halt(AUTHENTICATION_FAILED);
    publish(word);
  }

  void prove() {
    auto status = parts_.probe(config_, root_);
    if (status.apiSessionReady) {
      state_.launch_count = 0;
      state_.network_retries = 0;
      state_.retry_deadline.reset();
      state_.ever_ready = true;
    }
    state::publish(root_, status);
  }

  void log_in() {
    auto credentials = parts_.load_credentials(root_, config_.mode);
    if (!credentials) return halt(credentials.error());
    auto reply = parts_.agent(root_, command_line("LOGIN", {config_.mode, base64(credentials->username),
                                                            base64(credentials->password)}));
    if (reply && *reply == UNSUPPORTED_LOGIN) return halt(UNSUPPORTED_LOGIN);
    publish(LOGIN_REQUIRED);
  }

  void second_factor() {
    auto credentials = parts_.load_credentials(root_, config_.mode);
    if (!credentials || text::trim_white_space(credentials->totp).empty()) return publish(SECOND_FACTOR_REQUIRED);
    // The agent trims the secret itself; it travels as stored.
    auto reply = parts_.agent(root_, command_line("TOTP", {base64(credentials->totp)}));
    if (reply && *reply == INVALID_AUTHENTICATOR_SECRET) return halt(INVALID_AUTHENTICATOR_SECRET);
    publish(SECOND_FACTOR_REQUIRED);
  }

  // False when the retries are spent and the gateway is halted.
  bool retry_network_login() {
    if (state_.network_retries >= NETWORK_LOGIN_RETRIES) {
      halt(LOGIN_NETWORK_RETRY_EXHAUSTED);
      return false;
    }
    const auto now = parts_.now();
    if (!state_.retry_deadline) state_.retry_deadline = now + FIRST_NETWORK_RETRY_PAUSE * (1u << state_.network_retries);
    if (now >= *state_.retry_deadline) {
      (void)parts_.agent(root_, "RETRY_NETWORK_LOGIN");
      ++state_.network_retries;
      state_.retry_deadline.reset();
    }
    return true;
  }

  bool agent_silent() {
    // Exactly the agent's word: anything else was not written by its shutdown hook.
    if (state::read_state_file(root_ / state::AGENT_ENDPOINT_EXIT_FILE) == USER_QUIT) return true;
    if (state_.agent_seen) return agent_lost();
    if (!state_.child) {
      launch();
      return false;
    }
    const auto exited = (*state_.child)();
    if (exited == true) {
      if (state_.agent_seen || elapsed() >= AGENT_START_LIMIT) {
        launch();
        return false;
      }
      publish(state::PHASE_STARTING);
      return false;
    }
    if (elapsed() > AGENT_START_LIMIT) {
      halt(AGENT_START_TIMEOUT);
      return false;
    }
    publish(state::PHASE_STARTING);
    return false;
  }

  // The agent of this gateway has answered before: while its process is there, a request that
  // fails (a busy or stalled agent, a moment's trouble) is a session to ask again in the next
  // pass, however long ago the start was. The start limit is only for an agent that never came
  // up; a gateway that has gone is started again.
  bool agent_lost() {
    const bool gone = state_.child ? (*state_.child)() == true : !parts_.agent_process_alive(root_);
    if (gone) {
      launch();
      return false;
    }
    publish(state::PHASE_RECOVERING);
    return false;
  }

  void launch() {
    if (parts_.port_accepts(state::port_of(config_.mode))) return halt(EXTERNAL_GATEWAY_RUNNING);
    if (parts_.now() < state_.next_launch_time) return publish(state::PHASE_RECOVERING);
    start();
    // Checked after the start, so the last start of the budget still runs under the halt.
    if (state_.launch_count >= RESTART_BUDGET && !state_.ever_ready) halt(RESTART_BUDGET_EXHAUSTED);
  }

  void start() {
    auto launcher = parts_.validate(config_);
    if (!launcher) return halt(launcher.error());
    auto command = launch::prepare(root_, config_, *launcher, parts_.agent_archive());
    if (!command) return halt(command.error());
    auto child = parts_.start(*command);
    if (!child) return halt(GATEWAY_LAUNCH_FAILED);
    // The previous process, if any, is let go untouched.
    state_.child = std::move(*child);
    state_.launch_time = parts_.now();
    ++state_.launch_count;
    state_.next_launch_time = state_.launch_time + back_off(state_.launch_count);
    publish(state::PHASE_STARTING);
    state_.agent_seen = false;
  }

  const fs::path& root_;
  Parts& parts_;
  State& state_;
  const state::Config& config_;
};

}  // namespace

State initial(Instant start) { return State{.launch_time = start, .next_launch_time = start}; }

Clock::duration back_off(std::uint32_t launch_count) {
  const auto pause = std::chrono::seconds(5) * (1u << std::min<std::uint32_t>(launch_count, 6));
  return std::min<Clock::duration>(pause, std::chrono::seconds(300));
}

bool pass(const fs::path& root, Parts& parts, State& state) {
  // Asking reaps a launcher that has ended, also in passes that look no further (stopped, halted),
  // so none stays a zombie; the handle itself is kept.
  if (state.child) (void)(*state.child)();
  bool user_quit = false;
  const bool held = parts.under_control([&] {
    const auto config = state::config(root);
    state.idle = !config.enabled || !config.desiredRunning;
    if (state.idle) {
      parts.close_probe();
      return;
    }
    user_quit = Pass(root, parts, state, config).run();
  });
  if (!held) return false;
  if (user_quit) {
    // stop takes the control mutex itself, so it runs after the pass let go of it.
    parts.stop(root);
    state.child.reset();
    state.ever_ready = false;
  }
  return true;
}

void supervise(const fs::path& root, Parts& parts) {
  auto state = initial(parts.now());
  for (;;) {
    // A launcher still running is asked after at every pass, so it is reaped when it ends.
    const bool nothing_running = !state.child || (*state.child)() == true;
    if (state.idle && nothing_running && parts.await_config_change) parts.await_config_change(root, IDLE_WAIT_LIMIT);
    parts.sleep(PASS_INTERVAL);
    if (!pass(root, parts, state)) return;
  }
}

void halt(const fs::path& root, const state::Config& config, std::string_view reason) {
  (void)state::private_file(root / state::HALTED_FILE, reason);
  state::publish(root, state::new_status(config, reason));
}

}  // namespace managed_gateway::supervisor
