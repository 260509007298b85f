// Schedule edits, pause and resume of one allocation, as the workspace makes them.
import type {
  AuditDraft,
  AutomaticRunOutcome,
  BrokerType,
  ExecutionSession,
  ExecutionTiming,
  Locale,
  RunLogRequest,
  ScheduledAllocation,
} from "./inputs";
import { keyed, written } from "../../i18n/stored_text";
import { DISPLAY_DEFAULT_TIME, currentBoundary, isScheduledTimeValid, isoText } from "./schedule";
import { boundaryKey, openOutcomeIdsNaming, settleOutcomes } from "./runs";

export interface ScheduleChange {
  scheduledTime: unknown;
  executionSession?: ExecutionSession;
  executionTiming?: ExecutionTiming;
}

// The fields an edit reads of a stored outcome; a stored one may lack its gate ids.
type EditedOutcome = Pick<AutomaticRunOutcome, "id" | "brokerType" | "status" | "strategyIds" | "boundaryIds" | "message" | "text"> & {
  gateIds?: readonly string[];
};

export interface ScheduleEdit<A extends ScheduledAllocation, O extends EditedOutcome = AutomaticRunOutcome> {
  allocation: A;
  // The new time's current boundary: an instant that already passed today is not run, nor is it
  // tried again when a run was attempted there (its open outcomes are settled).
  lastActivationBoundary: string;
  outcomes: O[];
  runLog: RunLogRequest;
}

// null when nothing changes: a time that is not text or lies outside its session, or the same
// time, session and timing.
export function editSchedule<A extends ScheduledAllocation, O extends EditedOutcome = AutomaticRunOutcome>(
  allocation: A,
  change: ScheduleChange,
  brokerType: BrokerType,
  outcomes: readonly O[],
  now: number,
  locale: Locale,
): ScheduleEdit<A, O> | null {
  const timing: ExecutionTiming = change.executionTiming ?? allocation.executionTiming ?? "fixed";
  const session: ExecutionSession =
    timing === "pre_close" ? "regular" : (change.executionSession ?? allocation.executionSession ?? "regular");
  const time = change.scheduledTime;
  if (typeof time !== "string" || !isScheduledTimeValid(time, session)) return null;
  if (
    time === allocation.scheduledTime &&
    session === (allocation.executionSession ?? "regular") &&
    timing === (allocation.executionTiming ?? "fixed")
  ) {
    return null;
  }
  const strategyId = allocation.strategyId;
  const boundary = currentBoundary(time, now, session).boundaryId;
  // A missed instant of the old schedule must not keep its "skipped" record against the new one.
  const kept = outcomes.filter(
    (o) => !(o.brokerType === brokerType && o.status === "skipped" && (o.gateIds ?? []).includes("schedule") && o.strategyIds.includes(strategyId)),
  );
  const unfinished = written(keyed.scheduler("unfinished"), locale);
  const open = openOutcomeIdsNaming(kept, brokerType, new Set([boundaryKey(strategyId, boundary)]));
  return {
    allocation: { ...allocation, scheduledTime: time, executionSession: session, executionTiming: timing },
    lastActivationBoundary: boundary,
    outcomes: settleOutcomes(kept, open.map((id) => ({ id, ...unfinished }))),
    runLog: {
      strategyId,
      brokerType,
      type: "schedule_changed",
      level: "info",
      details: {
        previousScheduledTime: allocation.scheduledTime ?? DISPLAY_DEFAULT_TIME,
        previousExecutionSession: allocation.executionSession ?? "regular",
        scheduledTime: time,
        executionSession: session,
        executionTiming: timing,
      },
    },
  };
}

export interface PauseChange<A extends ScheduledAllocation> {
  allocation: A;
  runLog: RunLogRequest;
  audit: AuditDraft;
}

// Pausing keeps `resumedAt`; resuming stamps it with the device's time, so an instant that
// passed while paused is skipped, not run late. null when the flag already has that value.
export function setPaused<A extends ScheduledAllocation>(
  allocation: A,
  paused: boolean,
  brokerType: BrokerType,
  deviceNow: number,
  locale: Locale,
): PauseChange<A> | null {
  if ((allocation.paused === true) === paused) return null;
  const id = allocation.strategyId;
  const at = isoText(deviceNow);
  const text = paused ? keyed.audit("pausedStrategy", id) : keyed.audit("resumedStrategy", id);
  return {
    allocation: paused ? { ...allocation, paused: true } : { ...allocation, paused: false, resumedAt: at },
    runLog: {
      strategyId: id,
      brokerType,
      type: paused ? "strategy_paused" : "strategy_resumed",
      level: paused ? "warn" : "success",
      details: { scheduledTime: allocation.scheduledTime ?? DISPLAY_DEFAULT_TIME },
    },
    audit: { ...written(text, locale), level: paused ? "warn" : "info", at },
  };
}
