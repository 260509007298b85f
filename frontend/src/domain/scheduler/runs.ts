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
import { GRACE_MINUTES, isoText, parseInstant } from "./schedule";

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
