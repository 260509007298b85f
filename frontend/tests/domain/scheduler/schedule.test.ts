import { describe, expect, it } from "vitest";
import {
  activationDecision,
  currentBoundary,
  defaultScheduledTime,
  dueDecisions,
  effectiveSchedule,
  isPreCloseRefreshWindow,
  isScheduledTimeValid,
  nextBoundary,
  preCloseScheduledTime,
  refreshRequestForAllocation,
  scheduleStatus,
} from "../../../src/domain/scheduler/schedule";
import type { ExecutionSession, ScheduledAllocation } from "../../../src/domain/scheduler/inputs";

const at = (text: string) => Date.parse(text);
const MIN = 60_000;

// New York is UTC-5 in winter and UTC-4 in summer; in 2025 summer time runs from March 9 to
// November 2.
describe("boundaries", () => {
  const rows: Array<[string, string, ExecutionSession, string, string, string, string, string]> = [
    // what, time, session, now, current instant, its trading date, next instant, its trading date
    ["Saturday: Friday before, Monday after", "11:00", "regular", "2025-03-15T16:00:00Z",
      "2025-03-14T15:00:00.000Z", "2025-03-14", "2025-03-17T15:00:00.000Z", "2025-03-17"],
    ["Saturday after Good Friday: back to Thursday", "11:00", "regular", "2025-04-19T16:00:00Z",
      "2025-04-17T15:00:00.000Z", "2025-04-17", "2025-04-21T15:00:00.000Z", "2025-04-21"],
    ["a holiday Monday moves the next run to Tuesday", "11:00", "regular", "2025-01-18T17:00:00Z",
      "2025-01-17T16:00:00.000Z", "2025-01-17", "2025-01-21T16:00:00.000Z", "2025-01-21"],
    ["overnight 20:30 on a Friday evening belongs to Monday and fires on Sunday", "20:30", "overnight", "2025-03-15T01:00:00Z",
      "2025-03-14T00:30:00.000Z", "2025-03-14", "2025-03-17T00:30:00.000Z", "2025-03-17"],
    ["spring change: EST Friday, EDT Monday", "11:00", "regular", "2025-03-07T17:00:00Z",
      "2025-03-07T16:00:00.000Z", "2025-03-07", "2025-03-10T15:00:00.000Z", "2025-03-10"],
    ["overnight on the spring-change Sunday runs at 20:30 EDT", "20:30", "overnight", "2025-03-09T14:00:00Z",
      "2025-03-07T01:30:00.000Z", "2025-03-07", "2025-03-10T00:30:00.000Z", "2025-03-10"],
    ["autumn change: EDT Friday, EST Monday", "11:00", "regular", "2025-10-31T16:00:00Z",
      "2025-10-31T15:00:00.000Z", "2025-10-31", "2025-11-03T16:00:00.000Z", "2025-11-03"],
    ["overnight 02:00 after the autumn-change Sunday", "02:00", "overnight", "2025-11-02T17:00:00Z",
      "2025-10-31T06:00:00.000Z", "2025-10-31", "2025-11-03T07:00:00.000Z", "2025-11-03"],
    ["December 31 before a Saturday New Year trades", "11:00", "regular", "2021-12-31T15:00:00Z",
      "2021-12-30T16:00:00.000Z", "2021-12-30", "2021-12-31T16:00:00.000Z", "2021-12-31"],
    ["a Sunday New Year closes Monday January 2", "11:00", "regular", "2022-12-31T17:00:00Z",
      "2022-12-30T16:00:00.000Z", "2022-12-30", "2023-01-03T16:00:00.000Z", "2023-01-03"],
    ["Juneteenth 2022 observed on Monday", "11:00", "regular", "2022-06-18T16:00:00Z",
      "2022-06-17T15:00:00.000Z", "2022-06-17", "2022-06-21T15:00:00.000Z", "2022-06-21"],
    ["no Juneteenth before 2022", "11:00", "regular", "2021-06-18T14:00:00Z",
      "2021-06-17T15:00:00.000Z", "2021-06-17", "2021-06-18T15:00:00.000Z", "2021-06-18"],
    ["an early-close day still runs its morning instant", "11:00", "regular", "2025-11-28T15:30:00Z",
      "2025-11-26T16:00:00.000Z", "2025-11-26", "2025-11-28T16:00:00.000Z", "2025-11-28"],
    ["at the instant itself the current boundary is today's", "11:00", "regular", "2025-03-10T15:00:00Z",
      "2025-03-10T15:00:00.000Z", "2025-03-10", "2025-03-11T15:00:00.000Z", "2025-03-11"],
  ];
  it.each(rows)("%s", (_what, time, session, now, current, currentDate, next, nextDate) => {
    expect(currentBoundary(time, at(now), session)).toEqual({ boundaryId: current, scheduledAt: current, tradingDate: currentDate });
    expect(nextBoundary(time, at(now), session)).toEqual({ boundaryId: next, scheduledAt: next, tradingDate: nextDate });
  });

  it("refuses an unreadable time by name", () => {
    for (const bad of ["25:00", "9:30", "09:60", "0930", ""]) {
      expect(() => currentBoundary(bad, at("2025-03-10T15:00:00Z"))).toThrow(`Invalid strategy execution time: ${bad}`);
    }
  });
});

describe("session windows", () => {
  it.each([
    ["pre_market", "04:00", true], ["pre_market", "09:29", true], ["pre_market", "09:30", false], ["pre_market", "03:59", false],
    ["regular", "09:30", true], ["regular", "15:59", true], ["regular", "16:00", false],
    ["after_hours", "16:00", true], ["after_hours", "19:59", true], ["after_hours", "20:00", false],
    ["overnight", "20:00", true], ["overnight", "23:59", true], ["overnight", "00:00", true], ["overnight", "03:49", true],
    ["overnight", "03:50", false], ["overnight", "12:00", false],
  ] as const)("%s %s valid %s", (session, time, valid) => {
    expect(isScheduledTimeValid(time, session)).toBe(valid);
  });

  it("gives each session its default time", () => {
    expect(["pre_market", "regular", "after_hours", "overnight", undefined].map((s) => defaultScheduledTime(s as ExecutionSession))).toEqual([
      "08:00", "11:00", "16:30", "20:30", "11:00",
    ]);
  });
});

describe("activation decisions at the grace edges", () => {
  // Monday 2025-03-10 11:00 EDT; the last recorded boundary is Friday's.
  const T = at("2025-03-10T15:00:00Z");
  const friday = "2025-03-07T16:00:00.000Z";
  const rows: Array<[string, number, string | undefined, string | undefined, string]> = [
    ["never recorded: baseline, never run", T + MIN, undefined, undefined, "baseline"],
    ["one millisecond before the instant: Friday's instant is recorded", T - 1, friday, undefined, "wait"],
    ["at the instant", T, friday, undefined, "activate"],
    ["exactly at the end of the grace", T + 5 * MIN, friday, undefined, "activate"],
    ["one millisecond after the grace", T + 5 * MIN + 1, friday, undefined, "skip"],
    ["already recorded", T + MIN, "2025-03-10T15:00:00.000Z", undefined, "wait"],
    ["resumed after the instant, inside the grace: skipped", T + 2 * MIN, friday, "2025-03-10T15:01:00.000Z", "skip"],
    ["resumed before the instant", T + 2 * MIN, friday, "2025-03-10T14:59:00.000Z", "activate"],
    ["an unreadable last boundary counts as never recorded", T + MIN, "yesterday-ish", undefined, "baseline"],
  ];
  it.each(rows)("%s", (_what, now, last, resumedAt, action) => {
    expect(activationDecision("11:00", "regular", last, resumedAt, now).action).toBe(action);
  });
});

describe("schedule status", () => {
  const T = at("2025-03-10T15:00:00Z");
  it.each([
    ["before today's instant", T - 90_500, "2025-03-07T16:00:00.000Z", "scheduled_today", "2025-03-10T15:00:00.000Z", 91],
    ["inside the window", T + MIN, "2025-03-07T16:00:00.000Z", "active_window", "2025-03-10T15:00:00.000Z", 86340],
    ["recorded today", T + MIN, "2025-03-10T15:00:00.000Z", "completed_today", "2025-03-10T15:00:00.000Z", 86340],
    ["past the grace, not recorded", T + 5 * MIN + 1, "2025-03-07T16:00:00.000Z", "missed_today", "2025-03-10T15:00:00.000Z", 86100],
    ["a Saturday", at("2025-03-15T16:00:00Z"), undefined, "next_trading_day", null, 169200],
  ] as const)("%s", (_what, now, last, state, today, seconds) => {
    const status = scheduleStatus("11:00", "regular", last, now);
    expect(status.state).toBe(state);
    expect(status.todayScheduledAt).toBe(today);
    expect(status.secondsUntilNext).toBe(seconds);
  });

  it("reports the grace end of the current boundary and the next trading date", () => {
    expect(scheduleStatus("11:00", "regular", undefined, T + MIN)).toMatchObject({
      currentBoundaryId: "2025-03-10T15:00:00.000Z",
      graceEndsAt: "2025-03-10T15:05:00.000Z",
      nextScheduledAt: "2025-03-11T15:00:00.000Z",
      tradingDate: "2025-03-11",
    });
  });
});

const allocation = (strategyId: string, extra: Partial<ScheduledAllocation> = {}): ScheduledAllocation => ({
  strategyId,
  allocationPercent: 20,
  enabled: true,
  scheduledTime: "11:00",
  executionSession: "regular",
  automationEnabled: true,
  ...extra,
});

describe("due decisions", () => {
  const T = at("2025-03-10T15:00:00Z");
  const friday = "2025-03-07T16:00:00.000Z";

  it("keeps activate and skip of automated, unpaused allocations only", () => {
    const { decisions } = dueDecisions(
      [
        allocation("a"),
        allocation("b", { paused: true }),
        allocation("c", { automationEnabled: false }),
        allocation("d", { scheduledTime: "10:50" }),
        allocation("e"),
      ],
      { a: friday, b: friday, c: friday, d: friday },
      T + MIN,
    );
    expect(decisions.map((d) => [d.strategyId, d.action])).toEqual([
      ["a", "activate"],
      ["d", "skip"],
    ]);
  });

  it("reports an allocation whose stored time cannot be read and decides the others", () => {
    const { decisions, unreadable } = dueDecisions(
      [allocation("broken", { scheduledTime: "25:00" }), allocation("fine")],
      { broken: friday, fine: friday },
      T,
    );
    expect(unreadable).toEqual([{ strategyId: "broken", scheduledTime: "25:00", message: "Invalid strategy execution time: 25:00" }]);
    expect(decisions.map((d) => d.strategyId)).toEqual(["fine"]);
  });

  it("uses 10:05 for an allocation without a time", () => {
    const { decisions } = dueDecisions([allocation("a", { scheduledTime: undefined })], { a: friday }, at("2025-03-10T14:06:00Z"));
    expect(decisions[0]).toMatchObject({ action: "activate", scheduledAt: "2025-03-10T14:05:00.000Z" });
  });
});

describe("signal modes", () => {
  const T = at("2025-03-10T15:00:00Z");
  const friday = "2025-03-07T16:00:00.000Z";
  it.each([
    ["missing allocation", undefined, friday, { action: "wait", asOf: null, boundaryId: "" }],
    ["paused", allocation("a", { paused: true }), friday, { action: "wait", asOf: null, boundaryId: "" }],
    ["automation off: the latest signal", allocation("a", { automationEnabled: false }), friday, { action: "wait", boundaryId: "" }],
    ["due: as of the instant", allocation("a"), friday, { action: "activate", asOf: "2025-03-10T15:00:00.000Z", boundaryId: "2025-03-10T15:00:00.000Z" }],
    ["new: baseline, no signal", allocation("a"), undefined, { action: "baseline", asOf: null, boundaryId: "2025-03-10T15:00:00.000Z" }],
    ["unreadable time: no signal", allocation("a", { scheduledTime: "7pm" }), friday, { action: "wait", asOf: null, boundaryId: "" }],
  ] as const)("%s", (_what, a, last, expected) => {
    expect(refreshRequestForAllocation(a as ScheduledAllocation | undefined, last, T + MIN)).toEqual(expected);
  });
});

describe("pre-close timing", () => {
  const signal = (start: string | null, end: string | null, phase = "pre_close") => ({
    signalPhase: phase,
    executionWindowStart: start,
    executionWindowEnd: end,
  });
  it.each([
    ["a window ending at 16:00 gives 15:55", signal("2025-03-10T19:30:00Z", "2025-03-10T20:00:00Z"), "15:55"],
    ["a window of 15:57-16:00 gives 15:57", signal("2025-03-10T19:57:00Z", "2025-03-10T20:00:00Z"), "15:57"],
    ["an early close at 13:00 gives 12:55", signal("2025-11-28T17:40:00Z", "2025-11-28T18:00:00Z"), "12:55"],
    ["in winter time", signal("2025-12-01T20:30:00Z", "2025-12-01T21:00:00Z"), "15:55"],
    ["an end not after the start gives none", signal("2025-03-10T20:00:00Z", "2025-03-10T20:00:00Z"), null],
    ["an unreadable end gives none", signal("2025-03-10T19:30:00Z", "soon"), null],
    ["a final signal gives none", signal("2025-03-10T19:30:00Z", "2025-03-10T20:00:00Z", "close_final"), null],
  ])("%s", (_what, s, time) => {
    expect(preCloseScheduledTime(s)).toBe(time);
  });

  it("runs a pre-close allocation in the regular session at its signal's time, else its own, else 15:55", () => {
    const pre = allocation("a", { executionTiming: "pre_close", executionSession: "after_hours", scheduledTime: "16:30" });
    const good = signal("2025-03-10T19:30:00Z", "2025-03-10T20:00:00Z");
    expect(effectiveSchedule(pre, good)).toMatchObject({ executionSession: "regular", scheduledTime: "15:55" });
    expect(effectiveSchedule(pre, undefined)).toMatchObject({ executionSession: "regular", scheduledTime: "16:30" });
    expect(effectiveSchedule({ ...pre, scheduledTime: undefined }, undefined).scheduledTime).toBe("15:55");
    const fixed = allocation("b");
    expect(effectiveSchedule(fixed, good)).toBe(fixed);
  });

  it.each([
    ["2025-03-10T16:39:59Z", false],
    ["2025-03-10T16:40:00Z", true],
    ["2025-03-10T17:00:59Z", true],
    ["2025-03-10T17:01:00Z", false],
    ["2025-03-10T19:40:00Z", true],
    ["2025-03-10T20:00:30Z", true],
    ["2025-03-10T20:01:00Z", false],
    ["2025-12-01T20:45:00Z", true],
    ["2025-03-15T16:45:00Z", false],
    ["2025-11-27T17:45:00Z", true],
  ])("refresh window at %s: %s", (now, open) => {
    expect(isPreCloseRefreshWindow(at(now))).toBe(open);
  });
});
