#include "longbridge/execution.hpp"

#include <optional>
#include <vector>

#include "longbridge/fresh_snapshot.hpp"
#include "longbridge/oauth/oauth_settings.hpp"
#include "longbridge/oauth/operation_lock.hpp"
#include "longbridge/oauth/session.hpp"
#include "planning/child_outcome.hpp"
#include "planning/external_plan.hpp"
#include "planning/sizing.hpp"

namespace longbridge {
namespace {

using planning::ExternalExecutionSnapshot;
using planning::ExternalExecutionTarget;

struct Phase {
  std::string_view side;  // "sell" or "buy"
  bool buy = false;
};
constexpr Phase SELL{planning::SIDE_SELL, false};
constexpr Phase BUY{planning::SIDE_BUY, true};

// How a run ends early: with a "failed" receipt, or with a plain error and no receipt.
struct Stop {
  std::string message;
  bool receipt = false;
};
Stop plain_error(std::string message) { return {std::move(message), false}; }
Stop failed(std::string message) { return {std::move(message), true}; }

// What the trading stage carries from child to child; nothing of it outlives the command.
struct Run {
  const planning::IbkrExecutionRequest& request;
  const ExecutionEnvironment& environment;
  ChildContext context;
  std::vector<std::string> symbols;
  std::uint64_t submitted = 0;
  std::vector<LongbridgeOrderReceipt> sells;
  std::vector<LongbridgeOrderReceipt> buys;
};

std::expected<ExternalExecutionSnapshot, std::string> read_snapshot_of(const Run& run) {
  return read_execution_snapshot(run.context.session.local_account_id, run.symbols, run.context.settings,
                                 run.context.session, run.environment.read_quotes, run.environment.clock);
}

// Works one target child by child, each sized afresh against a fresh snapshot.
std::optional<Stop> work_target(Run& run, const Phase& phase, const ExternalExecutionTarget& target) {
  const auto& prepared = run.context.prepared;
  for (std::uint64_t index = 1;; ++index) {
    // Also before an attempt that turns out to need no order: the broker gets its pause after
    // every accepted child, whatever comes next.
    if (run.submitted > 0) run.environment.pause(std::chrono::seconds(prepared.childOrderIntervalSeconds));
    auto fresh = read_snapshot_of(run);
    if (!fresh) return plain_error(fresh.error());
    auto delta_before = planning::external_target_delta(target, *fresh);
    if (!delta_before) return plain_error(delta_before.error());
    auto child = planning::prepare_external_child(run.request, prepared, target, *fresh, index);
    if (!child) return plain_error(child.error());
    if (!*child) return std::nullopt;
    if ((*child)->side != phase.side) return failed(std::string(TARGET_REVERSED));
    if (auto stop = submit_and_wait(run.context, target, **child, *delta_before, run.submitted,
                                    phase.buy ? run.buys : run.sells))
      return failed(std::move(*stop));
  }
}

// The sell phase, the buy phase and the final check. Which targets a phase works is decided
// against the initial snapshot alone, so a target belongs to one phase at most.
std::optional<Stop> trade(Run& run, const ExternalExecutionSnapshot& initial) {
  for (const Phase* phase : {&SELL, &BUY}) {
    for (const auto& target : run.context.prepared.targets) {
      auto delta = planning::external_target_delta(target, initial);
      if (!delta) return plain_error(delta.error());
      if (phase->buy ? *delta <= 0 : *delta >= 0) continue;
      if (auto stop = work_target(run, *phase, target)) return stop;
    }
  }
  auto final_snapshot = read_snapshot_of(run);
  if (!final_snapshot) return plain_error(final_snapshot.error());
  for (const auto& target : run.context.prepared.targets) {
    auto delta = planning::external_target_delta(target, *final_snapshot);
    if (!delta) return plain_error(delta.error());
    if (*delta != 0) return failed(std::string(FINAL_POSITIONS_MISMATCH));
  }
  return std::nullopt;
}

}  // namespace

std::expected<LongbridgeExecutionReceipt, std::string> execute_rebalance(const planning::IbkrExecutionRequest& request,
                                                                         const progress::Sink* progress,
                                                                         const ExecutionEnvironment& environment) {
  operation_lock::Guard guard;
  auto settings = OAuthSettings::from_build();
  if (!settings) return std::unexpected(settings.error());
  auto stored = session_store::load_session();
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::unexpected(std::string(AUTHORIZATION_REQUIRED));
  // The run's only refresh: the session then stays as it is to the end.
  auto session = ensure_fresh_session(*settings, **stored, environment.clock);
  if (!session) return std::unexpected(session.error());

  auto symbols = planning::verified_external_execution_symbols(request, environment.clock());
  if (!symbols) return std::unexpected(symbols.error());
  auto initial = read_execution_snapshot(session->local_account_id, *symbols, *settings, *session,
                                         environment.read_quotes, environment.clock);
  if (!initial) return std::unexpected(initial.error());
  auto prepared = planning::prepare_external_execution(request, *initial);
  if (!prepared) return std::unexpected(prepared.error());
  auto started_at = now_rfc3339(environment.clock);
  if (!started_at) return std::unexpected(started_at.error());

  Run run{request, environment, {*settings, *session, *prepared, progress, environment}, std::move(*symbols)};
  auto stop = trade(run, *initial);
  // Once an order has gone out, whatever ends the run returns what became of the children.
  if (stop && !stop->receipt && run.submitted == 0) return std::unexpected(std::move(stop->message));
  if (stop)
    return execution_receipt(*prepared, planning::RECEIPT_FAILED, std::move(stop->message), std::move(run.sells),
                             std::move(run.buys), std::move(*started_at), environment.clock);
  return execution_receipt(*prepared, planning::RECEIPT_FILLED, std::string(REBALANCE_COMPLETED), std::move(run.sells),
                           std::move(run.buys), std::move(*started_at), environment.clock);
}

}  // namespace longbridge
