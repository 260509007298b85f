import { describe, expect, it } from "vitest";
import { editSchedule, setPaused } from "../../../src/domain/scheduler/edits";
import type { AutomaticRunOutcome, ScheduledAllocation } from "../../../src/domain/scheduler/inputs";
import { boundariesToRecord, preCloseRefreshAllocations } from "../../../src/domain/scheduler/refresh";
import { activationDecision } from "../../../src/domain/scheduler/schedule";

const at = (text: string) => Date.parse(text);
const base: ScheduledAllocation = {
  strategyId: "alpha",
  allocationPercent: 20,
  enabled: true,
  scheduledTime: "11:00",
  executionSession: "regular",
  executionTiming: "fixed",
  automationEnabled: true,
};
const skipped = (strategyIds: string[], gateIds: string[], broker: "ibkr" | "longbridge" = "ibkr"): AutomaticRunOutcome => ({
  id: `${broker}:${strategyIds.map((s) => `${s}@x`).join("|")}`,
  brokerType: broker,
  boundaryIds: strategyIds.map((s) => `${s}@x`),
  strategyIds,
  status: "skipped",
  recordedAt: "2025-03-10T15:06:00.000Z",
  message: "m",
  gateIds,
});

describe("editing a schedule", () => {
  // Monday 2025-03-10 at 12:00 EDT.
  const now = at("2025-03-10T16:00:00Z");

  it.each([
    ["a time outside the session", { scheduledTime: "17:00" }],
    ["a time that is not text", { scheduledTime: 1100 }],
    ["an unreadable time", { scheduledTime: "11:5" }],
    ["nothing new", { scheduledTime: "11:00", executionSession: "regular" as const, executionTiming: "fixed" as const }],
  ])("changes nothing for %s", (_what, change) => {
    expect(editSchedule(base, change, "ibkr", [], now, "en")).toBeNull();
  });

  it("records today's passed instant of the new time, so it is not run, and logs the change", () => {
    const edit = editSchedule({ ...base, scheduledTime: undefined }, { scheduledTime: "10:30" }, "ibkr", [], now, "en")!;
    expect(edit.allocation).toMatchObject({ scheduledTime: "10:30", executionSession: "regular", executionTiming: "fixed" });
    expect(edit.lastActivationBoundary).toBe("2025-03-10T14:30:00.000Z");
    expect(activationDecision("10:30", "regular", edit.lastActivationBoundary, undefined, at("2025-03-10T14:31:00Z")).action).toBe("wait");
    expect(edit.runLog).toEqual({
      strategyId: "alpha",
      brokerType: "ibkr",
      type: "schedule_changed",
      level: "info",
      details: {
        previousScheduledTime: "11:00",
        previousExecutionSession: "regular",
        scheduledTime: "10:30",
        executionSession: "regular",
        executionTiming: "fixed",
      },
    });
  });

  it("moves a pre-close allocation to the regular session whatever session is asked", () => {
    const edit = editSchedule(base, { scheduledTime: "15:55", executionSession: "after_hours", executionTiming: "pre_close" }, "ibkr", [], now, "en")!;
    expect(edit.allocation).toMatchObject({ executionSession: "regular", executionTiming: "pre_close" });
  });

  it("checks the time against the new session", () => {
    expect(editSchedule(base, { scheduledTime: "20:30", executionSession: "overnight" }, "ibkr", [], now, "en")?.allocation.executionSession).toBe(
      "overnight",
    );
    expect(editSchedule(base, { scheduledTime: "11:00", executionSession: "overnight" }, "ibkr", [], now, "en")).toBeNull();
  });

  it("drops the broker's skipped schedule outcomes naming the strategy, and keeps the others", () => {
    const mine = skipped(["alpha"], ["schedule"]);
    const group = skipped(["alpha", "beta"], ["schedule"]);
    const otherGate = skipped(["alpha"], ["signal"]);
    const otherBroker = skipped(["alpha"], ["schedule"], "longbridge");
    const otherStrategy = skipped(["beta"], ["schedule"]);
    const edit = editSchedule(base, { scheduledTime: "10:30" }, "ibkr", [mine, group, otherGate, otherBroker, otherStrategy], now, "en")!;
    expect(edit.outcomes).toEqual([otherGate, otherBroker, otherStrategy]);
  });

  it("settles a run still open at the instant it records, so that instant is not tried again", () => {
    // 11:00 was refused at 11:00 and then the time moved away; at 11:03 it is moved back to 11:00.
    const instant = "2025-03-10T15:00:00.000Z";
    const open = (status: "blocked" | "preparing", strategyIds: string[]): AutomaticRunOutcome => ({
      ...skipped(strategyIds, ["broker"]),
      id: `ibkr:${strategyIds.map((s) => `${s}@${instant}`).join("|")}`,
      boundaryIds: strategyIds.map((s) => `${s}@${instant}`),
      status,
      message: "Not executed: IBKR is not connected",
      text: { key: "scheduler.disconnected", args: ["IBKR"] },
    });
    const refused = open("blocked", ["alpha"]);
    const preparing = open("preparing", ["alpha", "beta"]);
    const others = open("blocked", ["beta"]);
    const edit = editSchedule({ ...base, scheduledTime: "10:30" }, { scheduledTime: "11:00" }, "ibkr", [refused, preparing, others], at("2025-03-10T15:03:00Z"), "en")!;
    expect(edit.lastActivationBoundary).toBe(instant);
    expect(edit.outcomes).toEqual([
      { ...refused, status: "skipped" },
      { ...preparing, status: "skipped", message: "Not executed: the run ended before any order was submitted", text: { key: "scheduler.unfinished" } },
      others,
    ]);
  });
});

describe("pause and resume", () => {
  const now = at("2025-03-10T15:02:00Z");

  it("pauses, keeping the resume time, and logs in the current language", () => {
    const change = setPaused({ ...base, resumedAt: "2025-03-01T00:00:00.000Z" }, true, "ibkr", now, "zh-CN")!;
    expect(change.allocation).toMatchObject({ paused: true, resumedAt: "2025-03-01T00:00:00.000Z" });
    expect(change.runLog).toMatchObject({ type: "strategy_paused", level: "warn", details: { scheduledTime: "11:00" } });
    expect(change.audit).toEqual({ message: "暂停策略 alpha", text: { key: "app.auditMessages.pausedStrategy", args: ["alpha"] }, level: "warn", at: "2025-03-10T15:02:00.000Z" });
  });

  it("resumes with the device's time, so an instant that passed while paused is skipped", () => {
    const change = setPaused({ ...base, paused: true }, false, "ibkr", now, "en")!;
    expect(change.allocation).toMatchObject({ paused: false, resumedAt: "2025-03-10T15:02:00.000Z" });
    expect(change.runLog).toMatchObject({ type: "strategy_resumed", level: "success" });
    expect(change.audit).toEqual({ message: "Resumed strategy alpha", text: { key: "app.auditMessages.resumedStrategy", args: ["alpha"] }, level: "info", at: "2025-03-10T15:02:00.000Z" });
    expect(
      activationDecision("11:00", "regular", "2025-03-07T16:00:00.000Z", change.allocation.resumedAt, at("2025-03-10T15:03:00Z")).action,
    ).toBe("skip");
  });

  it("does nothing when the flag already has the value", () => {
    expect(setPaused(base, false, "ibkr", now, "en")).toBeNull();
    expect(setPaused({ ...base, paused: true }, true, "ibkr", now, "en")).toBeNull();
  });
});

describe("the pre-close refresh", () => {
  it("asks for the active broker's enabled pre-close allocations only, paused or not", () => {
    const all = [
      { ...base, strategyId: "a", executionTiming: "pre_close" as const, paused: true, automationEnabled: false },
      { ...base, strategyId: "b", executionTiming: "pre_close" as const, enabled: false },
      { ...base, strategyId: "c", executionTiming: "pre_close" as const, allocationPercent: 0 },
      { ...base, strategyId: "d", executionTiming: "pre_close" as const, brokerType: "longbridge" as const },
      { ...base, strategyId: "e" },
    ];
    expect(preCloseRefreshAllocations(all, "ibkr").map((a) => a.strategyId)).toEqual(["a"]);
    expect(preCloseRefreshAllocations(all, "longbridge").map((a) => a.strategyId)).toEqual(["d"]);
  });
});

describe("boundaries recorded after a refresh", () => {
  const requests = {
    fresh: { action: "baseline", boundaryId: "b1" },
    missed: { action: "skip", boundaryId: "b2" },
    served: { action: "activate", boundaryId: "b3" },
    timedOut: { action: "activate", boundaryId: "b4" },
    recorded: { action: "wait", boundaryId: "b5" },
    paused: { action: "wait", boundaryId: "" },
  };

  it("records baselines and skips always, an activation only from the due group's preflight with an adopted signal", () => {
    expect(boundariesToRecord(requests, new Set(["served", "paused"]), true)).toEqual({ fresh: "b1", missed: "b2", served: "b3" });
    // Any other refresh leaves an instant inside its grace to the tick, which attempts it first.
    expect(boundariesToRecord(requests, new Set(["served", "paused"]), false)).toEqual({ fresh: "b1", missed: "b2" });
  });
});
