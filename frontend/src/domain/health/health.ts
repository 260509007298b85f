// One health line per strategy: whether its next run is expected to go, and if not, why, in the
// order the run itself would stop: the scheduler's own refusals, then the preparation's (the
// session, the service's switches, the signals, the strategies the run waits for), then the
// pre-flight gates the workspace judges with the run's own inputs. Green only when nothing
// known now would stop the next run. While the strategy's run executes, the line says so.
import type { BrokerType } from "../broker";
import type { Gate } from "../gates/gates";
import { strategiesWithoutTarget, type CashHolderIntent } from "../planner/cash_holders";
import type { AutomaticRunOutcome, KillSwitchState, ScheduledAllocation } from "../scheduler/inputs";
import { currentBoundary, parseInstant, takesPartInAutomation } from "../scheduler/schedule";
import { groupRefusal, strategyNameOf } from "../scheduler/tick";
import { boundaryKey, isMissedWindow } from "../scheduler/runs";
import { nextAttempt } from "./next_attempt";

export type HealthTone = "good" | "warn" | "bad";

export type HealthCause =
  | "ready"
  | "running"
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
  | "signal_expires"
  | "waiting_for_target"
  | "quote_problem"
  | "gate"
  | "refused"
  | "stopped";

export interface StrategyHealth {
  strategyId: string;
  name: string;
  tone: HealthTone;
  cause: HealthCause;
  // The other strategies the cause names (those without a target yet), by name.
  others: string[];
  // The gate that stops the run, for "gate" and "quote_problem".
  gate?: Gate;
  // The service's message of a signal issue, or a refused or stopped run's kept outcome.
  issue?: { message: string; status?: number };
  outcome?: AutomaticRunOutcome;
  // "signal_expires": when the latest known signal stops being in force.
  expiresAt?: string;
  // "running": the orders of the run so far.
  run?: RunProgress;
  // "unresolved_batch": what keeps the batch from being reconciled, when something does.
  reconciliation?: { blocked: "disconnected" } | { blocked: "failed"; message: string };
  // When the next attempt is: an instant, and whether it is a retry inside the current window.
  nextAttemptAt: string;
  retrying: boolean;
  // While retrying, the instant being tried; the retries go on until nextAttemptAt.
  triedAt?: string;
}

// The orders of a run that executes: its child orders, those sent to the broker, and those
// filled.
export interface RunProgress {
  orders: number;
  sent: number;
  filled: number;
}

// What a strategy's known signals say about when they are in force.
export interface SignalWindow {
  effectiveAt?: string;
  expiresAt?: string;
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
  // Why the last reconciliation of the account's unresolved batches failed, if it did.
  reconcileFailure?: string;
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
  // Per strategy its adopted and latest signals; a run asks the service for the one in force at
  // its instant.
  signalWindows?: Readonly<Record<string, readonly SignalWindow[]>>;
  // The run that executes now: its strategies and its orders so far. Its own intent is not an
  // unresolved earlier batch (accountUnresolved leaves it out).
  running?: { strategyIds: ReadonlySet<string>; progress: RunProgress } | null;
}

// Gates the preparation or the scheduler already answer above, or that the run re-reads just
// before submission (market hours, open orders, its own fresh signal).
const ANSWERED_ABOVE = new Set(["auth", "strategy", "kill_switch", "broker", "intent", "signal", "market", "open_orders", "confirmation", "quotes"]);

// The tone of each cause that is not red.
const TONE: Partial<Record<HealthCause, HealthTone>> = {
  ready: "good",
  running: "good",
  paused: "warn",
  manual: "warn",
  batch_issue: "warn",
  waiting_for_target: "warn",
  quote_problem: "warn",
  refused: "warn",
  // The run fetches the latest signal itself: one the service publishes by then is used.
  signal_expires: "warn",
  // The next run plans again from the account as it stands.
  stopped: "warn",
};

function refusedAt(input: HealthInput, allocation: ScheduledAllocation, boundaryId: string): AutomaticRunOutcome | undefined {
  const key = boundaryKey(allocation.strategyId, boundaryId);
  return input.outcomes.find(
    (o) => o.brokerType === input.brokerType && o.boundaryIds.includes(key) && (o.status === "blocked" || (o.status === "skipped" && !isMissedWindow(o))),
  );
}

// Whether a signal the page knows will be in force at the instant (the service answers a run
// with the signal in force as of its instant): null when one will be, or when a window cannot be
// read, so nothing is claimed; else the latest expiry, which lies at or before the instant.
export function signalLapse(windows: readonly SignalWindow[] | undefined, at: number): { expiresAt: string } | null {
  if (!windows || windows.length === 0 || !Number.isFinite(at)) return null;
  let latest: { ms: number; text: string } | null = null;
  for (const w of windows) {
    const effective = parseInstant(w.effectiveAt);
    const expires = parseInstant(w.expiresAt);
    if (effective === null || expires === null) return null;
    if (effective <= at && at < expires) return null;
    if (!latest || expires > latest.ms) latest = { ms: expires, text: new Date(expires).toISOString() };
  }
  return latest && latest.ms <= at ? { expiresAt: latest.text } : null;
}

export function strategyHealth(input: HealthInput, allocation: ScheduledAllocation): StrategyHealth {
  const id = allocation.strategyId;
  const running = input.running?.strategyIds.has(id) ? input.running : null;
  const attempt = nextAttempt({
    now: input.now,
    brokerType: input.brokerType,
    strategyId: id,
    scheduledTime: allocation.scheduledTime ?? "10:05",
    executionSession: allocation.executionSession,
    lastBoundary: input.lastBoundaries[id],
    resumedAt: allocation.resumedAt,
    outcomes: input.outcomes,
    running: running !== null,
  });
  const inWindow = attempt.retryUntil !== null;
  const base = {
    strategyId: id,
    name: strategyNameOf(input.allocations, id),
    others: [] as string[],
    // Inside its window a run that did not go is prepared again until the window closes.
    nextAttemptAt: attempt.retryUntil ?? attempt.at,
    retrying: inWindow,
    ...(inWindow ? { triedAt: attempt.at } : {}),
  };
  const line = (cause: HealthCause, extra: Partial<StrategyHealth> = {}): StrategyHealth => ({
    ...base,
    tone: TONE[cause] ?? "bad",
    cause,
    ...extra,
  });
  if (allocation.paused) return line("paused", { retrying: false });
  if (!takesPartInAutomation(allocation)) return line("manual", { retrying: false });
  if (input.session === "expired") return line("session_expired");
  if (input.session === "signed_out") return line("signed_out");
  if (running) return line("running", { run: running.progress });
  // The scheduler's own refusals, asked of this strategy's group.
  const refusal = groupRefusal({
    strategyIds: [id],
    allocations: input.allocations,
    brokerType: input.brokerType,
    brokerConnected: input.brokerConnected,
    executableStrategyIds: input.executableStrategyIds,
    accountUnresolved: input.accountUnresolved,
  });
  if (refusal?.cause === "execution") return line("unresolved_batch", unresolvedBatch(input));
  if (refusal) return line(refusal.cause === "strategy" ? "no_signal_access" : "broker_disconnected");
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
  // The latest instant's run stopped part-way: said first of what only may stop the next run,
  // which plans again from the account and rebalances the rest.
  const stopped = stoppedAt(input, allocation, attempt);
  if (stopped) return line("stopped", { outcome: stopped });
  // The run's refresh asks for the signal in force at its instant; the one the page holds ends
  // before it, so the run would find no verified target. Pre-close timing takes its instant
  // from the day's tail signal, which comes later: it is not judged here.
  const lapse = allocation.executionTiming === "pre_close" ? null : signalLapse(input.signalWindows?.[id], Date.parse(attempt.at));
  if (lapse) return line("signal_expires", { expiresAt: lapse.expiresAt });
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
  // The latest instant's refusal stays the line's cause until the next instant: inside its
  // window the group is tried again; one a gate ended settled its instant, so the next attempt
  // (above) is already the next instant.
  const latest = inWindow ? attempt.at : currentBoundary(allocation.scheduledTime ?? "10:05", input.now, allocation.executionSession).boundaryId;
  const refused = refusedAt(input, allocation, latest);
  // Refused because the authorization names another account: that holds at every retry.
  if (refused) return line("refused", { outcome: refused, ...(refusalAdvice(refused)?.kind === "other_account" ? { tone: "bad" as const } : {}) });
  return line("ready");
}

function stoppedAt(input: HealthInput, allocation: ScheduledAllocation, attempt: { at: string; retryUntil: string | null }): AutomaticRunOutcome | undefined {
  const latest = attempt.retryUntil !== null ? attempt.at : currentBoundary(allocation.scheduledTime ?? "10:05", input.now, allocation.executionSession).boundaryId;
  const key = boundaryKey(allocation.strategyId, latest);
  return input.outcomes.find((o) => o.brokerType === input.brokerType && o.status === "stopped" && o.boundaryIds.includes(key));
}

// An unresolved batch settles only through reconciliation, which needs the broker connected and
// its answer: what stands in the way, if anything.
function unresolvedBatch(input: HealthInput): Partial<StrategyHealth> {
  if (!input.brokerConnected) return { reconciliation: { blocked: "disconnected" } };
  if (input.reconcileFailure !== undefined) return { reconciliation: { blocked: "failed", message: input.reconcileFailure } };
  return {};
}

// What clears the cause of a refused run, read from its kept text, else its gates; null when
// nothing the user does clears it (the next attempt tries again).
export type AdviceKind =
  | "broker"
  | "signal_service"
  | "signal_refresh"
  | "verified_targets"
  | "authorization"
  | "kill_switch"
  | "limits"
  | "cash"
  | "quotes"
  | "hours"
  | "open_orders"
  | "short_position"
  | "release_stage"
  | "save"
  | "no_signal_access"
  | "unresolved_batch"
  | "other_account";

export type RefusalAdvice = { kind: AdviceKind } | { kind: "others_without_target"; others: string[] };

const ADVICE_BY_TEXT: Readonly<Record<string, AdviceKind>> = {
  "run.notConnected": "broker",
  "scheduler.disconnected": "broker",
  "run.connectionLost": "broker",
  "run.snapshotUnavailable": "broker",
  "run.killSwitchUnavailable": "kill_switch",
  "run.verifiedTargetsMissing": "verified_targets",
  "run.authorizationMissing": "authorization",
  "run.saveFailed": "save",
  "scheduler.unavailable": "no_signal_access",
  "scheduler.unresolved": "unresolved_batch",
  "scheduler.signalTimedOut": "signal_service",
  "scheduler.signalUnreachable": "signal_service",
  "scheduler.signalRefreshFailed": "signal_refresh",
  "scheduler.signalReverificationFailed": "signal_refresh",
};

// By the refusal's gates, the first one that names a cause (a pre-flight refusal lists its
// failing gates in their order).
const ADVICE_BY_GATE: Readonly<Record<string, AdviceKind>> = {
  broker: "broker",
  strategy: "no_signal_access",
  intent: "unresolved_batch",
  execution: "unresolved_batch",
  signal: "signal_refresh",
  allocation: "limits",
  notional: "limits",
  cash: "cash",
  quotes: "quotes",
  market: "hours",
  strategy_sessions: "hours",
  open_orders: "open_orders",
  instrument_universe: "short_position",
  release_stage: "release_stage",
  "kill-switch": "kill_switch",
  kill_switch: "kill_switch",
  authorization: "authorization",
};

// The core's refusal of an authorization issued for another local account.
export const OTHER_ACCOUNT_REFUSAL = "Execution authorization belongs to another broker account";

function namesOtherAccount(outcome: { message?: string; text?: { args?: readonly unknown[] } }): boolean {
  const args = outcome.text?.args ?? [];
  return args.some((arg) => typeof arg === "string" && arg.includes(OTHER_ACCOUNT_REFUSAL)) || (outcome.message ?? "").includes(OTHER_ACCOUNT_REFUSAL);
}

export function refusalAdvice(outcome: Pick<AutomaticRunOutcome, "gateIds"> & { message?: string; text?: { key: string; args?: readonly unknown[] } }): RefusalAdvice | null {
  if (namesOtherAccount(outcome)) return { kind: "other_account" };
  const key = outcome.text?.key;
  if (key === "run.otherStrategiesWithoutTarget") {
    const names = outcome.text?.args?.[0];
    return { kind: "others_without_target", others: Array.isArray(names) ? names.filter((n): n is string => typeof n === "string") : [] };
  }
  // A stored record's words are looked up as own keys only.
  const own = (table: Readonly<Record<string, AdviceKind>>, word: string | undefined) => (word !== undefined && Object.hasOwn(table, word) ? table[word] : undefined);
  const byText = own(ADVICE_BY_TEXT, key);
  if (byText) return { kind: byText };
  for (const gate of outcome.gateIds) {
    const kind = own(ADVICE_BY_GATE, gate);
    if (kind) return { kind };
  }
  return null;
}
