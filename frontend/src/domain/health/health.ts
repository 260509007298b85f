// One health line per strategy: whether its next run is expected to go, and if not, why, in the
// order the run itself would stop: the scheduler's own refusals, then the preparation's (the
// session, the service's switches, the signals, the strategies the run waits for), then the
// pre-flight gates the workspace judges with the run's own inputs. Green only when nothing
// known now would stop the next run.
import type { BrokerType } from "../broker";
import type { Gate } from "../gates/gates";
import { strategiesWithoutTarget, type CashHolderIntent } from "../planner/cash_holders";
import type { AutomaticRunOutcome, KillSwitchState, ScheduledAllocation } from "../scheduler/inputs";
import { scheduleStatus, takesPartInAutomation } from "../scheduler/schedule";
import { groupRefusal, strategyNameOf } from "../scheduler/tick";
import { boundaryKey } from "../scheduler/runs";

export type HealthTone = "good" | "warn" | "bad";

export type HealthCause =
  | "ready"
  | "paused"
  | "manual"
  | "session_expired"
  | "signed_out"
  | "no_signal_access"
  | "unresolved_batch"
  | "broker_disconnected"
  | "server_disabled"
  | "client_outdated"
  | "signal_revoked"
  | "signal_issue"
  | "signal_unverified"
  | "batch_issue"
  | "waiting_for_target"
  | "quote_problem"
  | "gate"
  | "refused";

export interface StrategyHealth {
  strategyId: string;
  name: string;
  tone: HealthTone;
  cause: HealthCause;
  // The other strategies the cause names (those without a target yet), by name.
  others: string[];
  // The gate that stops the run, for "gate" and "quote_problem".
  gate?: Gate;
  // The service's message of a signal issue, or a refused run's kept outcome.
  issue?: { message: string; status?: number };
  outcome?: AutomaticRunOutcome;
  // When the next attempt is: an instant, and whether it is a retry inside the current window.
  nextAttemptAt: string;
  retrying: boolean;
}

export interface HealthInput {
  now: number;
  brokerType: BrokerType;
  // The broker's taking-part allocations with their effective schedule (the scheduler's own).
  allocations: readonly ScheduledAllocation[];
  session: "signed_in" | "expired" | "signed_out";
  executableStrategyIds: ReadonlySet<string>;
  brokerConnected: boolean;
  accountUnresolved: boolean;
  localAccountHash: string;
  intents: readonly CashHolderIntent[];
  // Strategies with an adopted target held now.
  adoptedStrategyIds: ReadonlySet<string>;
  revokedStrategyIds: ReadonlySet<string>;
  signalIssues: Readonly<Record<string, { message: string; status?: number }>>;
  batchIssue: boolean;
  // The strategies whose signal in the failed batch's answer did not verify.
  unverifiedStrategyIds?: ReadonlySet<string>;
  killSwitch: KillSwitchState | null;
  clientBelowMinimum: boolean;
  // The workspace's gates: the plan a run would start from now, judged with the run's inputs.
  gates: readonly Gate[];
  quotesRecovering: boolean;
  lastBoundaries: Readonly<Record<string, string>>;
  outcomes: readonly AutomaticRunOutcome[];
}

// Gates the preparation or the scheduler already answer above, or that the run re-reads just
// before submission (market hours, open orders, its own fresh signal).
const ANSWERED_ABOVE = new Set(["auth", "strategy", "kill_switch", "broker", "intent", "signal", "market", "open_orders", "confirmation", "quotes"]);

const BAD_TONE: Partial<Record<HealthCause, HealthTone>> = {
  paused: "warn",
  manual: "warn",
  batch_issue: "warn",
  waiting_for_target: "warn",
  quote_problem: "warn",
  refused: "warn",
};

function refusedNow(input: HealthInput, allocation: ScheduledAllocation, currentBoundaryId: string): AutomaticRunOutcome | undefined {
  const key = boundaryKey(allocation.strategyId, currentBoundaryId);
  return input.outcomes.find(
    (o) => o.brokerType === input.brokerType && o.boundaryIds.includes(key) && (o.status === "blocked" || (o.status === "skipped" && !o.gateIds.includes("schedule"))),
  );
}

export function strategyHealth(input: HealthInput, allocation: ScheduledAllocation): StrategyHealth {
  const id = allocation.strategyId;
  const status = scheduleStatus(allocation.scheduledTime ?? "10:05", allocation.executionSession, input.lastBoundaries[id], input.now);
  const inWindow = status.state === "active_window";
  const base = {
    strategyId: id,
    name: strategyNameOf(input.allocations, id),
    others: [] as string[],
    // Inside its window a run that did not go is prepared again until the window closes.
    nextAttemptAt: inWindow ? status.graceEndsAt : status.nextScheduledAt,
    retrying: inWindow,
  };
  const line = (cause: HealthCause, extra: Partial<StrategyHealth> = {}): StrategyHealth => ({
    ...base,
    tone: cause === "ready" ? "good" : (BAD_TONE[cause] ?? "bad"),
    cause,
    ...extra,
  });
  if (allocation.paused) return line("paused", { retrying: false });
  if (!takesPartInAutomation(allocation)) return line("manual", { retrying: false });
  if (input.session === "expired") return line("session_expired");
  if (input.session === "signed_out") return line("signed_out");
  // The scheduler's own refusals, asked of this strategy's group.
  const refusal = groupRefusal({
    strategyIds: [id],
    allocations: input.allocations,
    brokerType: input.brokerType,
    brokerConnected: input.brokerConnected,
    executableStrategyIds: input.executableStrategyIds,
    accountUnresolved: input.accountUnresolved,
  });
  if (refusal) return line(refusal.cause === "strategy" ? "no_signal_access" : refusal.cause === "execution" ? "unresolved_batch" : "broker_disconnected");
  // The preparation's: the service's switches, the signals and the strategies the run waits for.
  const kill = input.killSwitch;
  if (kill && (kill.globalExecutionDisabled || kill.disabledStrategyIds.includes(id))) return line("server_disabled");
  if (input.clientBelowMinimum) return line("client_outdated");
  if (input.revokedStrategyIds.has(id)) return line("signal_revoked");
  // A signal the service sent that does not verify: asking again brings the same signal, so the
  // run is skipped until the service publishes a good one. The answer is used for none of them.
  const unverified = input.batchIssue ? [...(input.unverifiedStrategyIds ?? [])] : [];
  if (unverified.length > 0) return line("signal_unverified", { others: unverified.sort().map((other) => strategyNameOf(input.allocations, other)) });
  const issue = input.signalIssues[id];
  if (issue) return line("signal_issue", { tone: issue.status !== undefined && issue.status < 500 ? "bad" : "warn", issue });
  if (input.batchIssue) return line("batch_issue");
  const waiting = strategiesWithoutTarget({
    allocations: input.allocations.map((a) => ({ strategyId: a.strategyId, enabled: a.enabled, allocationPercent: a.allocationPercent })),
    brokerType: input.brokerType,
    localAccountHash: input.localAccountHash,
    adoptedStrategyIds: new Set([...input.adoptedStrategyIds, id]),
    intents: input.intents,
  });
  if (waiting.length > 0) return line("waiting_for_target", { others: waiting.map((other) => strategyNameOf(input.allocations, other)) });
  // The pre-flight gates of the plan the run would start from.
  const hard = input.gates.find((g) => g.status === "fail" && !ANSWERED_ABOVE.has(g.id));
  if (hard) return line("gate", { gate: hard });
  const quotes = input.gates.find((g) => g.id === "quotes" && g.status === "fail");
  const hoursOpen = input.gates.some((g) => g.id === "market" && g.status === "pass");
  if ((quotes && hoursOpen) || input.quotesRecovering) return line("quote_problem", quotes ? { gate: quotes } : {});
  // A run refused inside its window is tried again until the window closes.
  const refused = inWindow ? refusedNow(input, allocation, status.currentBoundaryId) : undefined;
  // A blocked group is prepared again inside its window; one a gate ended waits for the next.
  if (refused)
    return line("refused", refused.status === "blocked" ? { outcome: refused } : { outcome: refused, retrying: false, nextAttemptAt: status.nextScheduledAt });
  return line("ready");
}

