// When a strategy's run is next tried: the one instant the health line, the next-run panel and
// the decision box all name. Inside the grace after an instant, a group that was not settled is
// tried again until the grace ends; an instant that ran, was settled or was recorded without a
// run is behind the strategy, even when the page's clock has not reached it yet.
import type { BrokerType } from "../broker";
import type { AutomaticRunOutcome, ExecutionSession } from "../scheduler/inputs";
import { boundaryKey, isOpenOutcome } from "../scheduler/runs";
import { currentBoundary, GRACE_MINUTES, nextBoundary, parseInstant } from "../scheduler/schedule";

const GRACE_MS = GRACE_MINUTES * 60_000;
// Instants looked past at most: settled ones the page's clock has not reached yet.
const LOOKAHEAD = 8;

export interface NextAttempt {
  // The instant the next attempt is for (RFC 3339, the boundary id).
  at: string;
  // Set while that instant's grace is open and the group is tried again until then.
  retryUntil: string | null;
}

export interface NextAttemptInput {
  now: number; // device time plus the service clock offset
  brokerType: BrokerType;
  strategyId: string;
  scheduledTime: string;
  executionSession?: ExecutionSession;
  lastBoundary: string | undefined;
  // An instant at or before the last resume is skipped, not run.
  resumedAt?: string;
  outcomes: readonly Pick<AutomaticRunOutcome, "brokerType" | "boundaryIds" | "status">[];
  // The strategy's run executes now: its instant is behind it, not retried.
  running?: boolean;
}

type Outcomes = NextAttemptInput["outcomes"];

function outcomeOf(outcomes: Outcomes, broker: BrokerType, key: string) {
  return outcomes.find((o) => o.brokerType === broker && o.boundaryIds.includes(key));
}

export function nextAttempt(input: NextAttemptInput): NextAttempt {
  const { now, strategyId, scheduledTime, executionSession: session } = input;
  const last = parseInstant(input.lastBoundary);
  const retry = (boundaryId: string, instant: number): NextAttempt => ({ at: boundaryId, retryUntil: new Date(instant + GRACE_MS).toISOString() });
  if (!input.running) {
    const current = currentBoundary(scheduledTime, now, session);
    const instant = Date.parse(current.scheduledAt);
    if (now - instant <= GRACE_MS) {
      const outcome = outcomeOf(input.outcomes, input.brokerType, boundaryKey(strategyId, current.boundaryId));
      const resumed = parseInstant(input.resumedAt);
      // Tried and refused for now, or still to be activated (never a baseline, never an instant
      // before the last resume): the scheduler comes back to it.
      const pending = last !== null && last < instant && (resumed === null || resumed < instant);
      if (outcome ? isOpenOutcome(outcome) : pending) return retry(current.boundaryId, instant);
    }
  }
  let from = last === null ? now : Math.max(now, last);
  let next = nextBoundary(scheduledTime, from, session);
  for (let i = 0; i < LOOKAHEAD; i++) {
    const outcome = outcomeOf(input.outcomes, input.brokerType, boundaryKey(strategyId, next.boundaryId));
    if (!outcome) break;
    const instant = Date.parse(next.scheduledAt);
    // An attempt the page's clock is behind: tried again until its grace ends.
    if (isOpenOutcome(outcome) && !input.running) return retry(next.boundaryId, instant);
    from = instant;
    next = nextBoundary(scheduledTime, from, session);
  }
  return { at: next.boundaryId, retryUntil: null };
}
