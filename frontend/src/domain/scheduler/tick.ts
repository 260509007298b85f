// One pass of the scheduler: which boundaries to record, which outcomes to write and whether to
// start preparing a due group. It decides only; the automation layer applies the result.
import type {
  AuditLevel,
  AutomaticRunOutcome,
  BrokerType,
  KillSwitchState,
  Locale,
  PreCloseSignal,
  RunApproval,
  ScheduledAllocation,
  ScheduledIntent,
} from "./inputs";
import {
  type OutcomeInput,
  type OutcomeSettlement,
  APPROVAL_VALIDITY_MS,
  attemptedKeys,
  boundaryKey,
  gateFingerprint,
  groupKey,
  isApprovalValid,
  isMissedWindow,
  openOutcomeIdsNaming,
  openOutcomesPastGrace,
  recordAutomaticRunOutcome,
  selectDueBoundaryGroup,
  settleOutcomes,
  settledScheduleKeys,
  sortedTexts,
  strategyOfKey,
} from "./runs";
import { keyed, written, type StoredText } from "../../i18n/stored_text";
import { GRACE_MINUTES, RUN_DEFAULT_TIME, dueDecisions, effectiveSchedule, nextBoundary, parseInstant, readScheduledTime, takesPartInAutomation } from "./schedule";

export const PREPARATION_INTERVAL_MS = 30_000;
export const THROTTLE_KEPT_MS = 86_400_000;

export const brokerLabel = (broker: BrokerType) => (broker === "ibkr" ? "IBKR" : "Longbridge");

// The scheduler's texts, kept with their facts so they show in the page's language.
export const tickTexts = {
  missed: () => keyed.scheduler("missed"),
  unavailable: (names: readonly string[]) => keyed.scheduler("unavailable", names),
  unresolved: () => keyed.scheduler("unresolved"),
  disconnected: (broker: BrokerType) => keyed.scheduler("disconnected", brokerLabel(broker)),
  preparing: () => keyed.scheduler("preparing"),
  unfinished: () => keyed.scheduler("unfinished"),
  mismatch: () => keyed.scheduler("mismatch"),
  unreadable: (name: string, time: unknown) => keyed.scheduler("unreadable", name, String(time)),
};

// A strategy as the user knows it: its name, else its id.
export function strategyNameOf(allocations: readonly ScheduledAllocation[], strategyId: string): string {
  return allocations.find((a) => a.strategyId === strategyId)?.strategyName || strategyId;
}

export interface GroupRefusalInput {
  strategyIds: readonly string[];
  allocations: readonly ScheduledAllocation[];
  brokerType: BrokerType;
  brokerConnected: boolean;
  executableStrategyIds: ReadonlySet<string>;
  accountUnresolved: boolean;
}

export type GroupRefusalCause = "strategy" | "execution" | "broker";

export interface GroupRefusal {
  cause: GroupRefusalCause;
  gateIds: string[];
  // The strategies the cause names (those the service does not let run).
  strategyIds: string[];
  text: StoredText;
}

// What refuses a due group before any preparation, in the scheduler's order: a strategy the
// service does not let run, an account whose earlier batch is unresolved, a broker that is not
// connected. The workspace's health line asks the same question of each strategy's next run.
export function groupRefusal(input: GroupRefusalInput): GroupRefusal | null {
  const unavailable = input.strategyIds.filter((id) => !input.executableStrategyIds.has(id));
  if (unavailable.length > 0)
    return { cause: "strategy", gateIds: ["strategy"], strategyIds: unavailable, text: tickTexts.unavailable(unavailable.map((id) => strategyNameOf(input.allocations, id))) };
  if (input.accountUnresolved) return { cause: "execution", gateIds: ["execution"], strategyIds: [], text: tickTexts.unresolved() };
  if (!input.brokerConnected) return { cause: "broker", gateIds: ["broker"], strategyIds: [], text: tickTexts.disconnected(input.brokerType) };
  return null;
}

export interface TickInput<I extends ScheduledIntent = ScheduledIntent> {
  now: number; // device time plus the service clock offset
  deviceNow: number; // the device clock alone: run approvals are timed on it
  locale: Locale;
  brokerType: BrokerType;
  brokerConnected: boolean;
  allocations: readonly ScheduledAllocation[]; // every broker's; the active broker's are taken
  latestSignals: Readonly<Record<string, PreCloseSignal | undefined>>;
  lastActivationBoundaries: Readonly<Record<string, string>>; // the active broker's
  executableStrategyIds: ReadonlySet<string>;
  outcomes: readonly AutomaticRunOutcome[];
  intents: readonly I[];
  failedBeforeSubmission: (intent: I) => boolean;
  localAccountHash?: string; // the broker's current snapshot's, when there is one
  accountUnresolved: boolean; // a snapshot exists and the ledger holds an unresolved intent for it
  preparing: boolean;
  approval: RunApproval | null;
  killSwitch: KillSwitchState | null;
  adoptedPayloadHashes: readonly string[];
  throttle: ReadonlyMap<string, number>;
}

export interface OutcomeToRecord {
  outcome: OutcomeInput;
  auditLevel: AuditLevel;
}

export interface TickPlan {
  // Last activation boundaries to set, in one update of the local state.
  boundaryUpdates: Record<string, string>;
  // Open outcomes settled as a skip is, before the records (`settleOutcomes`).
  settle: OutcomeSettlement[];
  record: OutcomeToRecord[];
  throttle: Map<string, number>;
  preparation: {
    allocations: ScheduledAllocation[];
    brokerType: BrokerType;
    boundaryIds: string[];
    firstAttempt: boolean;
  } | null;
  // The prepared run for this group is still approved: the automatic run executes it.
  approvedRunReady: boolean;
}

// The allocations the scheduler works on: the broker's enabled ones with a positive share,
// sorted by strategy id, with their effective schedule.
export function effectiveAllocations(
  allocations: readonly ScheduledAllocation[],
  brokerType: BrokerType,
  latestSignals: Readonly<Record<string, PreCloseSignal | undefined>>,
  now: number,
): ScheduledAllocation[] {
  return allocations
    .filter((a) => (a.brokerType ?? "ibkr") === brokerType && a.enabled && a.allocationPercent > 0)
    .sort((a, b) => a.strategyId.localeCompare(b.strategyId))
    .map((a) => effectiveSchedule(a, latestSignals[a.strategyId], now));
}

// Keys of allocations whose last recorded boundary lies within the grace and was attempted
// (`attemptedKeys`): a group whose preflight recorded its instant and that was refused, or whose
// preparation a reload cut short, is prepared again. A boundary recorded without an attempt (the
// baseline of a new allocation, a schedule edit), or before the strategy was resumed, is not due.
export function recentlyActivatedKeys(
  allocations: readonly ScheduledAllocation[],
  lastBoundaries: Readonly<Record<string, string>>,
  executableStrategyIds: ReadonlySet<string>,
  attempted: ReadonlySet<string>,
  now: number,
): string[] {
  const keys: string[] = [];
  for (const allocation of allocations) {
    if (!takesPartInAutomation(allocation) || !executableStrategyIds.has(allocation.strategyId)) continue;
    const last = lastBoundaries[allocation.strategyId];
    const instant = parseInstant(last);
    if (instant === null || instant < now - GRACE_MINUTES * 60_000 || instant > now) continue;
    // An instant that passed before the strategy was resumed is not run.
    const resumed = parseInstant(allocation.resumedAt);
    if (resumed !== null && instant <= resumed) continue;
    const key = boundaryKey(allocation.strategyId, last!);
    if (attempted.has(key)) keys.push(key);
  }
  return sortedTexts(keys);
}

// What the path that records the boundary of an instant passed with no run (the tick's skip,
// or a signal refresh that meets it first) leaves of it. Missed is said only of an instant at
// which no attempt was made; an attempted one keeps its outcome, whatever ended it: a refusal
// still open (a strategy resumed within the grace of its refused instant) settles, and one the
// preparation already settled (no verified target, say) stays as it is.
export function passedInstant(
  outcomes: readonly AutomaticRunOutcome[],
  brokerType: BrokerType,
  strategyId: string,
  boundaryId: string,
  attempted: ReadonlySet<string>,
  locale: Locale,
): { missed: OutcomeInput } | { settle: string[] } {
  const key = boundaryKey(strategyId, boundaryId);
  const tried = attempted.has(key) || outcomes.some((o) => o.brokerType === brokerType && o.boundaryIds.includes(key) && !isMissedWindow(o));
  if (tried) return { settle: openOutcomeIdsNaming(outcomes, brokerType, new Set([key])) };
  return { missed: { brokerType, boundaryIds: [key], strategyIds: [strategyId], status: "skipped", ...written(tickTexts.missed(), locale), gateIds: ["schedule"] } };
}

export function planSchedulerTick<I extends ScheduledIntent>(input: TickInput<I>): TickPlan {
  const { now, locale, brokerType } = input;
  const plan: TickPlan = {
    boundaryUpdates: {},
    settle: [],
    record: [],
    throttle: new Map(input.throttle),
    preparation: null,
    approvedRunReady: false,
  };
  // Outcomes as they stand after this tick's records, for the settled test.
  let outcomes = input.outcomes;
  const record = (outcome: OutcomeInput, auditLevel: AuditLevel = "warn") => {
    plan.record.push({ outcome, auditLevel });
    outcomes = recordAutomaticRunOutcome(outcomes, outcome, now, auditLevel).outcomes;
  };
  const allocations = effectiveAllocations(input.allocations, brokerType, input.latestSignals, input.now);
  const { decisions, unreadable } = dueDecisions(allocations, input.lastActivationBoundaries, now);
  for (const bad of unreadable) {
    record({
      brokerType,
      boundaryIds: [boundaryKey(bad.strategyId, String(bad.scheduledTime))],
      strategyIds: [bad.strategyId],
      status: "blocked",
      ...written(tickTexts.unreadable(strategyNameOf(allocations, bad.strategyId), bad.scheduledTime), locale),
      gateIds: ["schedule"],
    });
  }
  const attempted = attemptedKeys(outcomes, brokerType, input.intents, input.failedBeforeSubmission);
  // An open outcome settled now; a preparation's text says only that work was going on.
  const unfinished = written(tickTexts.unfinished(), locale);
  const settle = (ids: readonly string[]) => {
    const fresh = ids.filter((id) => !plan.settle.some((s) => s.id === id)).map((id) => ({ id, ...unfinished }));
    plan.settle.push(...fresh);
    outcomes = settleOutcomes(outcomes, fresh);
  };
  // A group attempted and not run keeps its refusal as its instant's outcome once the grace has
  // passed: settled, as a skip is. A preparation still running settles its own.
  if (!input.preparing) settle(openOutcomesPastGrace(outcomes, brokerType, input.intents, input.failedBeforeSubmission, now).ids);
  const boundaries = { ...input.lastActivationBoundaries };
  for (const skip of decisions.filter((d) => d.action === "skip")) {
    plan.boundaryUpdates[skip.strategyId] = skip.boundaryId;
    boundaries[skip.strategyId] = skip.boundaryId;
    const passed = passedInstant(outcomes, brokerType, skip.strategyId, skip.boundaryId, attempted, locale);
    if ("missed" in passed) record(passed.missed);
    else {
      settle(passed.settle);
      attempted.delete(boundaryKey(skip.strategyId, skip.boundaryId));
    }
  }
  const candidates = sortedTexts(
    new Set([
      ...recentlyActivatedKeys(allocations, boundaries, input.executableStrategyIds, attempted, now),
      ...decisions.filter((d) => d.action === "activate").map((d) => boundaryKey(d.strategyId, d.boundaryId)),
    ]),
  );
  const group = selectDueBoundaryGroup(
    candidates,
    input.intents,
    input.localAccountHash,
    settledScheduleKeys(outcomes, brokerType),
    input.failedBeforeSubmission,
  );
  if (group.length === 0) return plan;

  const strategyIds = sortedTexts(new Set(group.map(strategyOfKey)));
  const refuse = (status: "blocked" | "preparing", gateIds: string[], text: StoredText, level: AuditLevel = "warn") =>
    record({ brokerType, boundaryIds: group, strategyIds, status, ...written(text, locale), gateIds }, level);
  const refusal = groupRefusal({
    strategyIds,
    allocations,
    brokerType,
    brokerConnected: input.brokerConnected,
    executableStrategyIds: input.executableStrategyIds,
    accountUnresolved: input.accountUnresolved,
  });
  if (refusal) {
    refuse("blocked", refusal.gateIds, refusal.text);
    return plan;
  }
  if (input.preparing) {
    refuse("preparing", [], tickTexts.preparing(), "info");
    return plan;
  }
  const groupAllocations = allocations.filter((a) => strategyIds.includes(a.strategyId));
  if (groupAllocations.length !== strategyIds.length) {
    refuse("blocked", ["schedule"], tickTexts.mismatch());
    return plan;
  }
  if (
    input.approval &&
    isApprovalValid(
      input.approval,
      input.localAccountHash,
      group,
      gateFingerprint(input.killSwitch),
      input.approval.intentId,
      input.adoptedPayloadHashes,
      APPROVAL_VALIDITY_MS,
      input.deviceNow,
    )
  ) {
    plan.approvedRunReady = true;
    return plan;
  }
  const key = groupKey(group);
  const last = input.throttle.get(key);
  if (last !== undefined && now - last < PREPARATION_INTERVAL_MS) return plan;
  plan.throttle.set(key, now);
  for (const [k, at] of plan.throttle) if (now - at > THROTTLE_KEPT_MS) plan.throttle.delete(k);
  refuse("preparing", [], tickTexts.preparing(), "info");
  plan.preparation = { allocations: groupAllocations, brokerType, boundaryIds: group, firstAttempt: last === undefined };
  return plan;
}

// What a tick with nothing due reads: the plan of a tick that finds no instant to record, skip or
// run depends on these and on the time only.
export type QuietInput<I extends ScheduledIntent = ScheduledIntent> = Pick<
  TickInput<I>,
  "now" | "brokerType" | "allocations" | "latestSignals" | "lastActivationBoundaries" | "executableStrategyIds" | "outcomes" | "intents" | "failedBeforeSubmission" | "localAccountHash"
>;

// Until when every tick with these same inputs decides nothing: no allocation is due, skipped or
// unreadable, every attempted boundary recorded within its grace belongs to a group already
// settled or given an intent, no open outcome's grace has passed, and none of this can change
// before the earliest next instant of an allocation, a recorded boundary still ahead of now or the
// end of an open outcome's grace comes (Infinity when none of these lies ahead). null when
// this tick may decide something: it is planned in full. A group's grace only ever ends as time
// passes, which takes a candidate away and adds none.
export function quietUntil<I extends ScheduledIntent>(input: QuietInput<I>): number | null {
  const { now } = input;
  const allocations = effectiveAllocations(input.allocations, input.brokerType, input.latestSignals, now);
  const { decisions, unreadable } = dueDecisions(allocations, input.lastActivationBoundaries, now);
  if (decisions.length > 0 || unreadable.length > 0) return null;
  // An open outcome is settled at the first tick after its grace.
  const open = openOutcomesPastGrace(input.outcomes, input.brokerType, input.intents, input.failedBeforeSubmission, now);
  if (open.ids.length > 0) return null;
  const attempted = attemptedKeys(input.outcomes, input.brokerType, input.intents, input.failedBeforeSubmission);
  const recent = recentlyActivatedKeys(allocations, input.lastActivationBoundaries, input.executableStrategyIds, attempted, now);
  if (
    recent.length > 0 &&
    selectDueBoundaryGroup(recent, input.intents, input.localAccountHash, settledScheduleKeys(input.outcomes, input.brokerType), input.failedBeforeSubmission).length > 0
  )
    return null;
  let until = open.nextAt;
  for (const allocation of allocations) {
    if (!takesPartInAutomation(allocation)) continue;
    const time = allocation.scheduledTime ?? RUN_DEFAULT_TIME;
    if (readScheduledTime(time) === null) return null;
    until = Math.min(until, Date.parse(nextBoundary(time, now, allocation.executionSession).scheduledAt));
    const last = parseInstant(input.lastActivationBoundaries[allocation.strategyId]);
    if (last !== null && last > now) until = Math.min(until, last);
  }
  return until;
}
