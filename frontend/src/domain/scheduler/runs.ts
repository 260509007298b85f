// Due groups, run approvals and the bounded list of automatic run outcomes.
import type {
  AuditDraft,
  AuditLevel,
  AutomaticRunOutcome,
  BrokerType,
  KillSwitchState,
  OutcomeStatus,
  RunApproval,
  RunLogDraft,
  ScheduledIntent,
} from "./inputs";
import type { StoredText } from "../../i18n/stored_text";
import { schedulerText } from "../../i18n/scheduler";
import { GRACE_MINUTES, isoText, parseInstant } from "./schedule";

const MISSED_TEXT_KEY = "scheduler.missed";
// Records kept before outcomes carried their text say it in one of the two languages.
const MISSED_MESSAGES: ReadonlySet<string> = new Set(Object.values(schedulerText).map((texts) => texts.missed));

export const OUTCOMES_KEPT = 100;
export const APPROVAL_VALIDITY_MS = 45_000;

// "{strategyId}@{boundaryId}"; the strategy id is everything before the last "@".
export const boundaryKey = (strategyId: string, boundaryId: string) => `${strategyId}@${boundaryId}`;

export function strategyOfKey(key: string): string {
  const at = key.lastIndexOf("@");
  return at < 0 ? key : key.slice(0, at);
}

export function instantOfKey(key: string): number | null {
  const at = key.lastIndexOf("@");
  return at < 0 ? null : parseInstant(key.slice(at + 1));
}

// Plain code-unit order: keys and ids are machine texts.
export const sortedTexts = (values: Iterable<string>) => [...values].sort();

export const groupKey = (keys: readonly string[]) => sortedTexts(keys).join("|");

// The group keys that an outcome of the broker has settled: any status but "blocked" and
// "preparing" (a blocked group is tried again while its instant is within the grace).
export function settledScheduleKeys(outcomes: readonly AutomaticRunOutcome[], brokerType: BrokerType): Set<string> {
  const settled = new Set<string>();
  for (const outcome of outcomes) {
    if (outcome.brokerType !== brokerType || outcome.status === "blocked" || outcome.status === "preparing") continue;
    settled.add(groupKey(outcome.boundaryIds));
  }
  return settled;
}

// The outcome of a group that is still open: refused ("blocked") or being prepared.
export const isOpenOutcome = (outcome: Pick<AutomaticRunOutcome, "status">) => outcome.status === "blocked" || outcome.status === "preparing";

// The boundary keys of the broker at which a run was attempted and not settled: an open outcome
// names them, or an intent made for them failed before anything was sent while no settled
// outcome names them. A recorded boundary within its grace is prepared again only when its key
// is among these: a boundary recorded by a baseline or a schedule edit had no attempt, and its
// instant is never run.
export function attemptedKeys<I extends ScheduledIntent>(
  outcomes: readonly AutomaticRunOutcome[],
  brokerType: BrokerType,
  intents: readonly I[],
  failedBeforeSubmission: (intent: I) => boolean,
): Set<string> {
  const attempted = new Set<string>();
  const settled = new Set<string>();
  for (const outcome of outcomes) {
    if (outcome.brokerType !== brokerType) continue;
    for (const key of outcome.boundaryIds) (isOpenOutcome(outcome) ? attempted : settled).add(key);
  }
  for (const intent of intents) {
    if ((intent.brokerType ?? brokerType) !== brokerType || typeof intent.scheduledAt !== "string" || !failedBeforeSubmission(intent)) continue;
    for (const key of intent.scheduledAt.split("|")) if (!settled.has(key)) attempted.add(key);
  }
  return attempted;
}

// An open outcome to settle as a skip is. A refusal keeps its own text (it stays that instant's
// outcome); a preparation, whose text says only that work was going on, takes this one.
export interface OutcomeSettlement {
  id: string;
  message: string;
  text?: StoredText;
}

type SettledOutcome = Pick<AutomaticRunOutcome, "id" | "status" | "message"> & { text?: StoredText };

// Settles open outcomes in place: the same list object when none of them is open.
export function settleOutcomes<O extends SettledOutcome>(outcomes: readonly O[], settlements: readonly OutcomeSettlement[]): O[] {
  let changed = false;
  const next = outcomes.map((outcome) => {
    const settlement = isOpenOutcome(outcome) ? settlements.find((s) => s.id === outcome.id) : undefined;
    if (!settlement) return outcome;
    changed = true;
    const settled: O = { ...outcome, status: "skipped" };
    if (outcome.status === "preparing") {
      settled.message = settlement.message;
      if (settlement.text) settled.text = settlement.text;
      else delete settled.text;
    }
    return settled;
  });
  return changed ? next : (outcomes as O[]);
}

// The open outcomes of the broker that name one of the keys.
export function openOutcomeIdsNaming(
  outcomes: ReadonlyArray<Pick<AutomaticRunOutcome, "id" | "brokerType" | "status" | "boundaryIds">>,
  brokerType: BrokerType,
  keys: ReadonlySet<string>,
): string[] {
  return outcomes.filter((o) => o.brokerType === brokerType && isOpenOutcome(o) && o.boundaryIds.some((key) => keys.has(key))).map((o) => o.id);
}

// The open outcomes of the broker whose grace has passed (after the earliest instant of their
// keys plus the grace), and the earliest moment at which another one's will have; a group with an
// intent that went beyond a clean failure before submission is its run's to settle, and a key
// without an instant has no grace to end.
export function openOutcomesPastGrace<I extends ScheduledIntent>(
  outcomes: readonly AutomaticRunOutcome[],
  brokerType: BrokerType,
  intents: readonly I[],
  failedBeforeSubmission: (intent: I) => boolean,
  now: number,
): { ids: string[]; nextAt: number } {
  const ids: string[] = [];
  let nextAt = Infinity;
  let running: Set<string> | null = null;
  for (const outcome of outcomes) {
    if (outcome.brokerType !== brokerType || !isOpenOutcome(outcome)) continue;
    const deadline = boundaryGroupDeadline(outcome.boundaryIds);
    if (deadline === null) continue;
    running ??= new Set(intents.filter((i) => typeof i.scheduledAt === "string" && !failedBeforeSubmission(i)).map((i) => i.scheduledAt!));
    if (running.has(groupKey(outcome.boundaryIds))) continue;
    const end = Date.parse(deadline);
    if (now > end) ids.push(outcome.id);
    else nextAt = Math.min(nextAt, end + 1);
  }
  return { ids, nextAt };
}

// Whether an outcome says its instant passed with no attempt made: the scheduler's own missed
// record. A settled refusal is "skipped" too but keeps the refusal's text and gates.
export function isMissedWindow(outcome: Pick<AutomaticRunOutcome, "status" | "text" | "message"> & { gateIds?: readonly string[] }): boolean {
  if (outcome.status !== "skipped") return false;
  if (outcome.text) return outcome.text.key === MISSED_TEXT_KEY;
  return (outcome.gateIds ?? []).includes("schedule") && MISSED_MESSAGES.has(outcome.message);
}

// The earliest unsettled group of keys that share one instant and have no intent yet.
export function selectDueBoundaryGroup<I extends ScheduledIntent>(
  boundaryIds: readonly string[],
  intents: readonly I[],
  localAccountHash: string | undefined,
  settledKeys: ReadonlySet<string>,
  failedBeforeSubmission: (intent: I) => boolean,
): string[] {
  const byInstant = new Map<number, string[]>();
  for (const key of boundaryIds) {
    const instant = instantOfKey(key);
    if (instant === null) continue;
    const group = byInstant.get(instant) ?? [];
    group.push(key);
    byInstant.set(instant, group);
  }
  const scheduled = new Set<string>();
  for (const intent of intents) {
    if (typeof intent.scheduledAt !== "string" || failedBeforeSubmission(intent)) continue;
    if (localAccountHash && intent.localAccountHash && intent.localAccountHash !== localAccountHash) continue;
    scheduled.add(intent.scheduledAt);
  }
  for (const instant of [...byInstant.keys()].sort((a, b) => a - b)) {
    const keys = sortedTexts(new Set(byInstant.get(instant)));
    const key = keys.join("|");
    if (!settledKeys.has(key) && !scheduled.has(key)) return keys;
  }
  return [];
}

// The earliest instant of the keys plus the grace: the deadline of the group's signal reads.
export function boundaryGroupDeadline(keys: readonly string[], graceMinutes = GRACE_MINUTES): string | null {
  if (keys.length === 0) return null;
  let earliest = Infinity;
  for (const key of keys) {
    const instant = instantOfKey(key);
    if (instant === null) return null;
    earliest = Math.min(earliest, instant);
  }
  return isoText(earliest + graceMinutes * 60_000);
}

// The kill-switch state an approval was made under; "missing" without one.
export function gateFingerprint(killSwitch: KillSwitchState | null | undefined): string {
  if (!killSwitch) return "missing";
  return JSON.stringify({
    disabledStrategyIds: sortedTexts(killSwitch.disabledStrategyIds),
    globalExecutionDisabled: killSwitch.globalExecutionDisabled,
    minClientVersion: killSwitch.minClientVersion,
    revokedSignalIds: sortedTexts(killSwitch.revokedSignalIds),
  });
}

export function isApprovalValid(
  approval: RunApproval | null | undefined,
  accountHash: string | null | undefined,
  boundaryIds: readonly string[],
  fingerprint: string,
  intentId: string,
  signalPayloadHashes: readonly string[],
  maxAgeMs: number,
  now: number,
): boolean {
  if (!approval || !accountHash) return false;
  if (approval.accountHash !== accountHash || approval.gateFingerprint !== fingerprint || approval.intentId !== intentId) {
    return false;
  }
  const held = sortedTexts(approval.signalPayloadHashes);
  const given = sortedTexts(signalPayloadHashes);
  if (held.length !== given.length || held.some((hash, i) => hash !== given[i])) return false;
  const age = now - approval.verifiedAt;
  if (!Number.isFinite(age) || age < 0 || age > maxAgeMs) return false;
  return boundaryIds.every((key) => approval.boundaryIds.includes(key));
}

export interface OutcomeInput {
  brokerType: BrokerType;
  boundaryIds: readonly string[];
  strategyIds: readonly string[];
  status: OutcomeStatus;
  message: string;
  text?: StoredText;
  gateIds: readonly string[];
  recordedAt?: string;
}

export interface RecordedOutcome {
  outcomes: AutomaticRunOutcome[];
  outcome: AutomaticRunOutcome;
  changed: boolean;
  runLogs: RunLogDraft[];
  audit: AuditDraft | null;
}

// Upserts one outcome (newest first, one per id, at most 100). A change of status, message or
// gate ids is logged once: a run-log entry per strategy for "blocked" and "no_trade", and an
// audit event; an identical repeat logs nothing.
export function recordAutomaticRunOutcome(
  outcomes: readonly AutomaticRunOutcome[],
  input: OutcomeInput,
  now: number,
  auditLevel: AuditLevel = "warn",
): RecordedOutcome {
  const boundaryIds = sortedTexts(input.boundaryIds);
  const strategyIds = sortedTexts(input.strategyIds);
  const recordedAt = input.recordedAt ?? isoText(now);
  const id = `${input.brokerType}:${boundaryIds.join("|")}`;
  const outcome: AutomaticRunOutcome = {
    id,
    brokerType: input.brokerType,
    boundaryIds,
    strategyIds,
    status: input.status,
    recordedAt,
    message: input.message,
    ...(input.text ? { text: input.text } : {}),
    gateIds: [...input.gateIds],
  };
  const stored = outcomes.find((o) => o.id === id);
  // A kept text is the same outcome in either language: a switch of language logs nothing new.
  const sameText = stored?.text && outcome.text ? JSON.stringify(stored.text) === JSON.stringify(outcome.text) : stored?.message === outcome.message;
  const changed = !stored || stored.status !== outcome.status || !sameText || stored.gateIds.join("|") !== outcome.gateIds.join("|");
  const runLogs: RunLogDraft[] = [];
  if (changed && (outcome.status === "blocked" || outcome.status === "no_trade")) {
    const type = outcome.status === "blocked" ? "execution_blocked" : "execution_no_trade";
    for (const strategyId of strategyIds) {
      runLogs.push({
        id: `strategy_log_${id}_${type}_${recordedAt}`,
        strategyId,
        brokerType: outcome.brokerType,
        at: recordedAt,
        type,
        level: outcome.status === "blocked" ? "error" : "success",
        details: outcome.text ? { message: outcome.message, messageText: JSON.stringify(outcome.text) } : { message: outcome.message },
      });
    }
  }
  const list = [outcome, ...outcomes.filter((o) => o.id !== id)].slice(0, OUTCOMES_KEPT);
  return {
    outcomes: list,
    outcome,
    changed,
    runLogs,
    audit: changed ? { message: outcome.message, ...(outcome.text ? { text: outcome.text } : {}), level: auditLevel, at: recordedAt } : null,
  };
}
