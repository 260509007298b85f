// Whether a batch of child orders can finish before the session's safety buffer, by the core's
// own rule: (children - 1) x the child pause + children x the fill timeout + the safety buffer
// must fit in the whole seconds left before the close; one more child needs its fill timeout and
// the buffer. The page judges a run by it before it sends the run, so a batch the core would
// refuse is never sent.
import { parseInstant } from "../time";

// The timings every execution request carries (the child pause is a risk limit).
export const FILL_TIMEOUT_SECONDS = 60;
export const SESSION_SAFETY_BUFFER_SECONDS = 120;

export interface PacingTimings {
  childOrderIntervalSeconds: number;
  fillTimeoutSeconds: number | null | undefined;
  sessionSafetyBufferSeconds: number;
}

export interface PacingClock {
  session: string;
  serverTime: string;
  sessionClose: string;
}

export type PacingMode = "sequential" | "single";

export const PACING_MESSAGES = {
  closeUnavailable: "IBKR session close is unavailable",
  serverTimeUnavailable: "IBKR server time is unavailable",
} as const;

const SESSION_NAMES: Readonly<Record<string, string>> = {
  pre_market: "PreMarket",
  regular: "Regular",
  after_hours: "AfterHours",
  overnight: "Overnight",
  closed: "Closed",
};

function batchDoesNotFitText(session: string): string {
  return `The execution batch cannot finish before the ${SESSION_NAMES[session] ?? "Closed"} session safety buffer`;
}

// Absent: 60 s; otherwise raised to 5 s and lowered to 180 s.
function effectiveFillTimeout(seconds: number | null | undefined): number {
  if (seconds === null || seconds === undefined) return 60;
  return Math.min(180, Math.max(5, seconds));
}

// Null when the batch fits, else the core's text.
export function sessionPacingError(timings: PacingTimings, clock: PacingClock, children: number, mode: PacingMode): string | null {
  if (children === 0) return null;
  const close = parseInstant(clock.sessionClose);
  if (close === null) return PACING_MESSAGES.closeUnavailable;
  const server = parseInstant(clock.serverTime);
  if (server === null) return PACING_MESSAGES.serverTimeUnavailable;
  const fill = effectiveFillTimeout(timings.fillTimeoutSeconds);
  const needed = mode === "sequential" ? (children - 1) * timings.childOrderIntervalSeconds + children * fill : fill;
  // Whole seconds, the fraction cut toward zero.
  const remaining = Math.trunc((close - server) / 1000);
  return remaining >= needed + timings.sessionSafetyBufferSeconds ? null : batchDoesNotFitText(clock.session);
}
