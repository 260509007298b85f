// When each allocation's strategy is due: scheduled instants in New York time, the five-minute
// grace after each, and no backfill of a missed instant. Every function takes "now" (device time
// plus the service clock offset, in epoch milliseconds).
import {
  type CalendarDate,
  addDays,
  dateText,
  dayOfWeek,
  isTradingDay,
  marketCloseHour,
  minuteOfDay,
  newYorkDate,
  newYorkWallTime,
  sameDate,
  wallTimeToInstant,
} from "./calendar";
import type { ExecutionSession, PreCloseSignal, ScheduledAllocation } from "./inputs";
import { parseInstant } from "../time";

export { parseInstant };

export const GRACE_MINUTES = 5;
const MINUTE_MS = 60_000;
// The time the run logic uses for an allocation without one, and the time the workspace shows.
export const RUN_DEFAULT_TIME = "10:05";
export const DISPLAY_DEFAULT_TIME = "11:00";
export const PRE_CLOSE_FALLBACK_TIME = "15:55";
export const PRE_CLOSE_LEAD_MINUTES = 5;

// [first minute, end minute) of each session; overnight wraps past midnight.
const SESSION_WINDOWS: Record<ExecutionSession, { valid: (m: number) => boolean; defaultTime: string }> = {
  pre_market: { valid: (m) => m >= 240 && m < 570, defaultTime: "08:00" },
  regular: { valid: (m) => m >= 570 && m < 960, defaultTime: "11:00" },
  after_hours: { valid: (m) => m >= 960 && m < 1200, defaultTime: "16:30" },
  overnight: { valid: (m) => m >= 1200 || m < 230, defaultTime: "20:30" },
};

export const invalidTimeMessage = (value: unknown) => `Invalid strategy execution time: ${String(value)}`;

// Minutes after New York midnight of an "HH:MM" text, or null.
export function readScheduledTime(value: unknown): number | null {
  if (typeof value !== "string") return null;
  const match = /^(\d{2}):(\d{2})$/.exec(value);
  if (!match) return null;
  const hour = Number(match[1]);
  const minute = Number(match[2]);
  if (hour > 23 || minute > 59) return null;
  return hour * 60 + minute;
}

function scheduledMinute(value: unknown): number {
  const minute = readScheduledTime(value);
  if (minute === null) throw new Error(invalidTimeMessage(value));
  return minute;
}

export function isScheduledTimeValid(time: unknown, session: ExecutionSession | undefined): boolean {
  const minute = readScheduledTime(time);
  const window = SESSION_WINDOWS[session ?? "regular"];
  return minute !== null && window !== undefined && window.valid(minute);
}

export function defaultScheduledTime(session: ExecutionSession | undefined): string {
  return (SESSION_WINDOWS[session ?? "regular"] ?? SESSION_WINDOWS.regular).defaultTime;
}

// An RFC 3339 text's instant, or null.

export const isoText = (ms: number) => new Date(ms).toISOString();

export interface Boundary {
  boundaryId: string;
  scheduledAt: string;
  tradingDate: string;
}

// An overnight run at 20:00 or later belongs to the next day's trading date.
function tradingDateOf(date: CalendarDate, minute: number, session: ExecutionSession | undefined): CalendarDate {
  return session === "overnight" && minute >= 1200 ? addDays(date, 1) : date;
}

function boundaryOn(date: CalendarDate, minute: number, session: ExecutionSession | undefined): Boundary {
  const text = isoText(wallTimeToInstant(date, Math.floor(minute / 60), minute % 60));
  return { boundaryId: text, scheduledAt: text, tradingDate: dateText(tradingDateOf(date, minute, session)) };
}

function walk(time: string, now: number, session: ExecutionSession | undefined, direction: -1 | 1): Boundary {
  const minute = scheduledMinute(time);
  const wall = newYorkWallTime(now);
  const nowMinute = minuteOfDay(wall);
  const today: CalendarDate = { year: wall.year, month: wall.month, day: wall.day };
  const todayCounts = direction < 0 ? nowMinute >= minute : nowMinute < minute;
  let date = todayCounts ? today : addDays(today, direction);
  // Weekends and holidays never hold more than a handful of days in a row.
  for (let i = 0; i < 30 && !hasInstant(tradingDateOf(date, minute, session), minute, session); i++) date = addDays(date, direction);
  return boundaryOn(date, minute, session);
}

// A trading day holds the instant, unless it is of the regular session and the day's market
// closed before it (an early close): there is nothing to run, nor to miss, then.
function hasInstant(date: CalendarDate, minute: number, session: ExecutionSession | undefined): boolean {
  if (!isTradingDay(date)) return false;
  return (session ?? "regular") !== "regular" || minute < marketCloseHour(date) * 60;
}

// The latest scheduled instant at or before now.
export function currentBoundary(time: string, now: number, session?: ExecutionSession): Boundary {
  return walk(time, now, session, -1);
}

// The first scheduled instant after now.
export function nextBoundary(time: string, now: number, session?: ExecutionSession): Boundary {
  return walk(time, now, session, 1);
}

export type ScheduleState = "active_window" | "completed_today" | "missed_today" | "scheduled_today" | "next_trading_day";

export interface ScheduleStatus {
  currentBoundaryId: string;
  graceEndsAt: string;
  nextScheduledAt: string;
  secondsUntilNext: number;
  state: ScheduleState;
  todayScheduledAt: string | null;
  tradingDate: string;
}

export function scheduleStatus(
  scheduledTime: string,
  executionSession: ExecutionSession | undefined,
  lastBoundaryId: string | undefined,
  now: number,
): ScheduleStatus {
  const current = currentBoundary(scheduledTime, now, executionSession);
  const next = nextBoundary(scheduledTime, now, executionSession);
  const t = Date.parse(current.scheduledAt);
  const n = Date.parse(next.scheduledAt);
  const last = parseInstant(lastBoundaryId);
  const graceEnd = t + GRACE_MINUTES * MINUTE_MS;
  const today = newYorkDate(now);
  const currentToday = sameDate(newYorkDate(t), today);
  const nextToday = sameDate(newYorkDate(n), today);
  const recorded = last !== null && last >= t;
  let state: ScheduleState;
  if (currentToday && now >= t && now <= graceEnd && !recorded) state = "active_window";
  else if (currentToday && now >= t && recorded) state = "completed_today";
  else if (currentToday && now > graceEnd) state = "missed_today";
  else if (nextToday) state = "scheduled_today";
  else state = "next_trading_day";
  return {
    currentBoundaryId: current.boundaryId,
    graceEndsAt: isoText(graceEnd),
    nextScheduledAt: next.scheduledAt,
    secondsUntilNext: Math.max(0, Math.ceil((n - now) / 1000)),
    state,
    todayScheduledAt: currentToday ? current.scheduledAt : nextToday ? next.scheduledAt : null,
    tradingDate: next.tradingDate,
  };
}

export type ActivationAction = "baseline" | "wait" | "skip" | "activate";

export interface ActivationDecision extends Boundary {
  action: ActivationAction;
}

export function activationDecision(
  scheduledTime: string,
  executionSession: ExecutionSession | undefined,
  lastBoundaryId: string | undefined,
  resumedAt: string | undefined,
  now: number,
  graceMinutes = GRACE_MINUTES,
): ActivationDecision {
  const boundary = currentBoundary(scheduledTime, now, executionSession);
  const t = Date.parse(boundary.scheduledAt);
  const last = parseInstant(lastBoundaryId);
  const resumed = parseInstant(resumedAt);
  const since = now - t;
  let action: ActivationAction;
  // Never seen: the instant is recorded at the next signal refresh and never run.
  if (last === null) action = "baseline";
  else if (t <= last) action = "wait";
  // An instant that passed before the resume is not run.
  else if (resumed !== null && t <= resumed) action = "skip";
  else if (since >= 0 && since <= graceMinutes * MINUTE_MS) action = "activate";
  else action = "skip";
  return { ...boundary, action };
}

export interface DueDecision extends ActivationDecision {
  strategyId: string;
}

// An allocation whose stored time cannot be read: reported, and left out of this tick.
export interface UnreadableSchedule {
  strategyId: string;
  scheduledTime: unknown;
  message: string;
}

export const takesPartInAutomation = (a: ScheduledAllocation) => a.automationEnabled === true && a.paused !== true;

// The "activate" and "skip" decisions of the allocations with automation on and not paused. One
// allocation with an unreadable time is reported and never stops the decisions of the others.
export function dueDecisions(
  allocations: readonly ScheduledAllocation[],
  lastBoundaries: Readonly<Record<string, string>>,
  now: number,
): { decisions: DueDecision[]; unreadable: UnreadableSchedule[] } {
  const decisions: DueDecision[] = [];
  const unreadable: UnreadableSchedule[] = [];
  for (const allocation of allocations) {
    if (!takesPartInAutomation(allocation)) continue;
    const time = allocation.scheduledTime ?? RUN_DEFAULT_TIME;
    if (readScheduledTime(time) === null) {
      unreadable.push({ strategyId: allocation.strategyId, scheduledTime: time, message: invalidTimeMessage(time) });
      continue;
    }
    const decision = activationDecision(
      time,
      allocation.executionSession,
      lastBoundaries[allocation.strategyId],
      allocation.resumedAt,
      now,
    );
    if (decision.action === "activate" || decision.action === "skip") {
      decisions.push({ ...decision, strategyId: allocation.strategyId });
    }
  }
  return { decisions, unreadable };
}

export interface RefreshRequest {
  // "reverify": a held adopted signal asked for again as of its own boundary.
  action: ActivationAction | "reverify";
  // null: ask for no signal; a text: the signal as of that instant; absent: the latest signal.
  asOf?: string | null;
  boundaryId: string;
}

// The signal mode of one strategy for a signal refresh.
export function refreshRequestForAllocation(
  allocation: ScheduledAllocation | undefined,
  lastBoundaryId: string | undefined,
  now: number,
): RefreshRequest {
  if (!allocation || allocation.paused === true) return { action: "wait", asOf: null, boundaryId: "" };
  if (allocation.automationEnabled !== true) return { action: "wait", boundaryId: "" };
  const time = allocation.scheduledTime ?? RUN_DEFAULT_TIME;
  // An unreadable time asks for nothing rather than failing the refresh of every strategy.
  if (readScheduledTime(time) === null) return { action: "wait", asOf: null, boundaryId: "" };
  const decision = activationDecision(time, allocation.executionSession, lastBoundaryId, allocation.resumedAt, now);
  return {
    action: decision.action,
    asOf: decision.action === "activate" ? decision.scheduledAt : null,
    boundaryId: decision.boundaryId,
  };
}

function hhmm(minute: number): string {
  return `${String(Math.floor(minute / 60)).padStart(2, "0")}:${String(minute % 60).padStart(2, "0")}`;
}

// The run time of a pre-close signal: five minutes before its window ends, never before it opens.
export function preCloseScheduledTime(signal: PreCloseSignal | null | undefined, leadMinutes = PRE_CLOSE_LEAD_MINUTES): string | null {
  if (!signal || signal.signalPhase !== "pre_close") return null;
  const start = parseInstant(signal.executionWindowStart);
  const end = parseInstant(signal.executionWindowEnd);
  if (start === null || end === null) return null;
  const startMinute = minuteOfDay(newYorkWallTime(start));
  const endMinute = minuteOfDay(newYorkWallTime(end));
  if (endMinute <= startMinute) return null;
  return hhmm(Math.max(startMinute, endMinute - leadMinutes));
}

// The allocation as the scheduler sees it: a pre-close one runs in the regular session at the
// time its latest signal gives. With `now`, a signal gives the time only on the day its window
// ends (that day's own close): an earlier day's signal, an early close's included, says nothing
// of today's close, so until today's signal comes the fallback holds.
export function effectiveSchedule<A extends ScheduledAllocation>(allocation: A, latestSignal: PreCloseSignal | null | undefined, now?: number): A {
  if (allocation.executionTiming !== "pre_close") return allocation;
  const signal = now === undefined || signalOfDay(latestSignal, now) ? latestSignal : null;
  return {
    ...allocation,
    executionSession: "regular",
    scheduledTime: preCloseScheduledTime(signal) ?? allocation.scheduledTime ?? PRE_CLOSE_FALLBACK_TIME,
  };
}

function signalOfDay(signal: PreCloseSignal | null | undefined, now: number): boolean {
  const end = parseInstant(signal?.executionWindowEnd);
  return end !== null && sameDate(newYorkDate(end), newYorkDate(now));
}

// The refresh windows open at these New York minutes and last 21 minutes (through hh:00).
const PRE_CLOSE_WINDOW_STARTS = [760, 940] as const;
const PRE_CLOSE_WINDOW_MINUTES = 21;

// Weekdays 12:40 through 13:00 and 15:40 through 16:00 New York time; holidays are not looked at.
export function isPreCloseRefreshWindow(now: number): boolean {
  const wall = newYorkWallTime(now);
  if (wall.weekday === "Sat" || wall.weekday === "Sun") return false;
  const m = minuteOfDay(wall);
  return PRE_CLOSE_WINDOW_STARTS.some((start) => m >= start && m < start + PRE_CLOSE_WINDOW_MINUTES);
}

// The first instant after now at which a refresh window opens: until then a check finds nothing
// to refresh.
export function nextPreCloseRefreshWindow(now: number): number {
  const wall = newYorkWallTime(now);
  let date: CalendarDate = { year: wall.year, month: wall.month, day: wall.day };
  // A weekend never holds more than two days in a row.
  for (let i = 0; i < 7; i++, date = addDays(date, 1)) {
    const weekday = dayOfWeek(date);
    if (weekday === 0 || weekday === 6) continue;
    for (const start of PRE_CLOSE_WINDOW_STARTS) {
      const opens = wallTimeToInstant(date, Math.floor(start / 60), start % 60);
      if (opens > now) return opens;
    }
  }
  return Number.NaN;
}
