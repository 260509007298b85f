import { describe, expect, it } from "vitest";
import { changeAllocation, changeSchedule, deployAllocation, pauseAllocation, removeAllocation, workspaceActions } from "../../src/views/workspace/live";
import { currentBoundary, dueDecisions } from "../../src/domain/scheduler/schedule";
import { migrateLocalState } from "../../src/state/local_state";
import { defaultLocalState, type Clock, type LocalState } from "../../src/state/local_state";
import { ADOPTED, allocation } from "./fixture";

const clock: Clock = { now: () => Date.parse("2026-12-16T14:30:00Z"), random: () => 0.5 };

function state(change: Partial<LocalState> = {}): LocalState {
  return { ...defaultLocalState(clock), locale: "en", ...change };
}

const request = {
  strategyId: "global-macro",
  strategyName: "Global Macro Balanced",
  broker: "longbridge" as const,
  allocationPercent: 30,
  executionSession: "regular" as const,
  executionTiming: "fixed" as const,
  scheduledTime: "11:00",
};

describe("the workspace's changes to the local state", () => {
  it("deploying stores the allocation as chosen, makes the broker active and logs it", () => {
    const next = deployAllocation(state(), request, clock);
    expect(next.brokerType).toBe("longbridge");
    expect(next.allocations).toEqual([
      {
        strategyId: "global-macro",
        strategyName: "Global Macro Balanced",
        brokerType: "longbridge",
        allocationPercent: 30,
        automationEnabled: true,
        enabled: true,
        existingPositionPolicy: "adopt",
        ownershipModelVersion: 2,
        executionSession: "regular",
        executionTiming: "fixed",
        scheduledTime: "11:00",
        paused: false,
      },
    ]);
    expect(next.strategyRunLogs[0]).toMatchObject({
      strategyId: "global-macro",
      type: "strategy_added",
      level: "success",
      details: { allocationPercent: 30, executionSession: "regular", executionTiming: "fixed", scheduledTime: "11:00" },
    });
    expect(next.auditEvents[0]).toMatchObject({ level: "info", message: "Enabled strategy global-macro" });
  });

  it("deploying clamps to the room and does nothing when there is none", () => {
    const nearlyFull = state({ allocations: [allocation("a", "A", 99.99, { brokerType: "longbridge" })] });
    expect(deployAllocation(nearlyFull, request, clock).allocations[1]!.allocationPercent).toBeCloseTo(0.01, 10);
    const full = state({ allocations: [allocation("a", "A", 100, { brokerType: "longbridge" })] });
    expect(deployAllocation(full, request, clock)).toBe(full);
  });

  it("an allocation change is clamped to the room, logged with both values, and an unchanged value does nothing", () => {
    const start = state({ allocations: [allocation("a", "A", 40), allocation("b", "B", 50)] });
    const next = changeAllocation(start, "ibkr", "a", 70, clock);
    expect(next.allocations[0]!.allocationPercent).toBe(50);
    expect(next.strategyRunLogs[0]).toMatchObject({ type: "allocation_changed", details: { previousAllocationPercent: 40, allocationPercent: 50 } });
    expect(changeAllocation(start, "ibkr", "a", 40, clock)).toBe(start);
    expect(changeAllocation(start, "ibkr", "a", Number.NaN, clock).allocations[0]!.allocationPercent).toBe(0.01);
  });

  it("removing drops the allocation, its adopted signal and boundary, and logs a warning", () => {
    const start = state({
      allocations: [allocation("us-momentum", "US Momentum Rotation", 40), allocation("dividend-core", "Dividend Core", 25)],
      activeSignalsByBroker: { ibkr: { ...ADOPTED } },
      lastActivationBoundaryByBroker: { ibkr: { "us-momentum": "2026-12-15T15:05:00.000Z", "dividend-core": "2026-12-15T20:55:00.000Z" } },
    });
    const next = removeAllocation(start, "ibkr", "us-momentum", clock);
    expect(next.allocations.map((a) => a.strategyId)).toEqual(["dividend-core"]);
    expect(Object.keys(next.activeSignalsByBroker.ibkr!)).toEqual(["dividend-core"]);
    expect(next.lastActivationBoundaryByBroker.ibkr).toEqual({ "dividend-core": "2026-12-15T20:55:00.000Z" });
    expect(next.strategyRunLogs[0]).toMatchObject({ type: "strategy_removed", level: "warn", details: { allocationPercent: 40 } });
    expect(next.auditEvents[0]).toMatchObject({ level: "warn", message: "Disabled strategy us-momentum" });
  });

  describe("schedule edits and pauses", () => {
    const now = clock.now(); // 09:30 in New York
    const yesterday = currentBoundary("11:00", now - 86_400_000).boundaryId;
    const both = (extra: Partial<LocalState> = {}) =>
      state({
        allocations: [
          allocation("a", "Alpha", 10, { executionSession: "regular", scheduledTime: "11:00", resumedAt: "2026-03-01T00:00:00Z" }),
          allocation("a", "Alpha", 10, { brokerType: "longbridge", scheduledTime: "11:00" }),
        ],
        lastActivationBoundaryByBroker: { ibkr: { a: yesterday }, longbridge: { a: yesterday } },
        ...extra,
      });

    it("changes a schedule only to a time valid for the session, and only the active broker's", () => {
      const start = both();
      const after = changeSchedule(start, "ibkr", "a", { session: "after_hours", timing: "fixed", time: "17:00" }, clock);
      expect(after.allocations[0]).toMatchObject({ executionSession: "after_hours", scheduledTime: "17:00", executionTiming: "fixed" });
      expect(after.allocations[1]).toBe(start.allocations[1]);
      expect(changeSchedule(start, "ibkr", "a", { session: "after_hours", timing: "fixed", time: "10:00" }, clock)).toBe(start);
      const preClose = changeSchedule(start, "ibkr", "a", { session: "after_hours", timing: "pre_close", time: "15:00" }, clock);
      expect(preClose.allocations[0]).toMatchObject({ executionSession: "regular", scheduledTime: "15:00", executionTiming: "pre_close" });
      expect(changeSchedule(start, "ibkr", "a", { session: "regular", timing: "fixed", time: "11:00" }, clock)).toBe(start);
    });

    it("a new time whose instant is this very minute is not run, after a reload too, while the other broker's instant still is", () => {
      const skipped = { id: "s", brokerType: "ibkr" as const, boundaryIds: [yesterday], strategyIds: ["a"], status: "skipped" as const, recordedAt: "t", message: "missed", gateIds: ["schedule"] };
      const start = both({ automaticRunOutcomes: [skipped] });
      // Without the edit taking the new boundary, 09:30 would be an instant inside its grace, run at once.
      expect(dueDecisions([{ ...start.allocations[0]!, scheduledTime: "09:30" }], { a: yesterday }, now).decisions.map((d) => d.action)).toEqual(["activate"]);
      const edited = changeSchedule(start, "ibkr", "a", { session: "regular", timing: "fixed", time: "09:30" }, clock);
      const reloaded = migrateLocalState(JSON.parse(JSON.stringify(edited)), clock);
      for (const s of [edited, reloaded]) {
        expect(dueDecisions(s.allocations.filter((a) => a.brokerType === "ibkr"), s.lastActivationBoundaryByBroker.ibkr ?? {}, now).decisions).toEqual([]);
        expect(dueDecisions(s.allocations.filter((a) => a.brokerType === "ibkr"), s.lastActivationBoundaryByBroker.ibkr ?? {}, now + 86_400_000).decisions.map((d) => d.action)).toEqual(["activate"]);
      }
      expect(edited.lastActivationBoundaryByBroker.longbridge).toEqual({ a: yesterday });
      expect(edited.automaticRunOutcomes).toEqual([]);
      expect(edited.strategyRunLogs[0]).toMatchObject({
        strategyId: "a",
        brokerType: "ibkr",
        type: "schedule_changed",
        details: { previousScheduledTime: "11:00", previousExecutionSession: "regular", scheduledTime: "09:30", executionSession: "regular", executionTiming: "fixed" },
      });
    });

    it("the workspace's own actions make these edits on the active broker through the store", async () => {
      const store = {
        state: both(),
        update(change: (s: LocalState) => LocalState) {
          store.state = change(store.state);
          return Promise.resolve(true);
        },
      };
      // Run-log ids come from the clock's random draw: two entries need two draws.
      let draw = 0;
      const drawing: Clock = { now: clock.now, random: () => (draw += 0.1) };
      const actions = workspaceActions(store, drawing, { openBrokerSettings: () => {}, openRiskSettings: () => {} });
      expect(actions.updateStrategySchedule("a", { session: "regular", timing: "fixed", time: "09:30" })).toBe(true);
      expect(dueDecisions(store.state.allocations.filter((a) => a.brokerType === "ibkr"), store.state.lastActivationBoundaryByBroker.ibkr ?? {}, now).decisions).toEqual([]);
      expect(store.state.allocations[1]!.scheduledTime).toBe("11:00");
      expect(actions.updateStrategySchedule("a", { session: "regular", timing: "fixed", time: "09:30" })).toBe(false);
      actions.toggleStrategyPause("a", true);
      expect(store.state.allocations.map((a) => a.paused === true)).toEqual([true, false]);
      expect(store.state.strategyRunLogs.map((e) => e.type).sort()).toEqual(["schedule_changed", "strategy_paused"]);
    });

    it("pausing keeps the old resume time, resuming sets it, each logged and audited in the page's language", () => {
      const paused = pauseAllocation(both({ locale: "zh-CN" }), "ibkr", "a", true, clock);
      expect([paused.allocations[0]!.paused, paused.allocations[0]!.resumedAt]).toEqual([true, "2026-03-01T00:00:00Z"]);
      expect(paused.allocations[1]!.paused).not.toBe(true);
      expect(paused.strategyRunLogs[0]).toMatchObject({ type: "strategy_paused", level: "warn", details: { scheduledTime: "11:00" } });
      expect(paused.auditEvents[0]).toMatchObject({ level: "warn", message: "暂停策略 a" });
      expect(pauseAllocation(paused, "ibkr", "a", true, clock)).toBe(paused);
      const resumed = pauseAllocation({ ...paused, locale: "en" }, "ibkr", "a", false, clock);
      expect([resumed.allocations[0]!.paused, resumed.allocations[0]!.resumedAt]).toEqual([false, "2026-12-16T14:30:00.000Z"]);
      expect(resumed.strategyRunLogs.some((e) => e.type === "strategy_resumed" && e.level === "success")).toBe(true);
      expect(resumed.auditEvents[0]).toMatchObject({ level: "info", message: "Resumed strategy a" });
    });
  });
});

