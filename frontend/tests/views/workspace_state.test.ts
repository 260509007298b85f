import { describe, expect, it } from "vitest";
import { changeAllocation, deployAllocation, removeAllocation } from "../../src/views/workspace/live";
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
});
