import { describe, expect, it } from "vitest";
import { defaultLocalState, type Allocation, type Clock } from "../../src/state/local_state";
import { applySimulatedPortfolio } from "../../src/state/portfolio_application";

let draws = 0;
const clock: Clock = { now: () => Date.UTC(2026, 11, 14, 15), random: () => (++draws % 1000) / 1000 };

function allocation(strategyId: string, brokerType: Allocation["brokerType"], allocationPercent: number, extra: Partial<Allocation> = {}): Allocation {
  return {
    strategyId,
    strategyName: strategyId,
    brokerType,
    allocationPercent,
    enabled: true,
    automationEnabled: true,
    existingPositionPolicy: "adopt",
    executionSession: "regular",
    executionTiming: "fixed",
    paused: false,
    scheduledTime: "10:00",
    ...extra,
  };
}

describe("applying a simulated mix", () => {
  const state = {
    ...defaultLocalState(clock),
    brokerType: "ibkr" as const,
    allocations: [
      allocation("keep", "longbridge", 40, { executionSession: "after_hours", scheduledTime: "17:00" }),
      allocation("keep", "ibkr", 30, { executionTiming: "pre_close", scheduledTime: "15:50" }),
      allocation("leave", "ibkr", 20),
    ],
    lastActivationBoundaryByBroker: { longbridge: { keep: "2026-12-14T22:00:00.000Z", leave: "x" }, ibkr: { leave: "y" } },
  };

  it("replaces only the chosen broker's allocations, every one paused, and logs each change", () => {
    const next = applySimulatedPortfolio(
      state,
      "longbridge",
      [
        { strategyId: "keep", strategyName: "Keep", allocationPercent: 60 },
        { strategyId: "new", strategyName: "New", allocationPercent: 33.4 },
      ],
      clock,
      "Applied",
    );
    expect(next.brokerType).toBe("longbridge");
    const lb = next.allocations.filter((a) => a.brokerType === "longbridge");
    expect(lb.map((a) => [a.strategyId, a.allocationPercent, a.paused, a.enabled, a.executionSession, a.scheduledTime])).toEqual([
      ["keep", 60, true, true, "after_hours", "17:00"],
      ["new", 33.4, true, true, "regular", "11:00"],
    ]);
    expect(next.allocations.filter((a) => a.brokerType === "ibkr")).toEqual(state.allocations.filter((a) => a.brokerType === "ibkr"));
    expect(next.lastActivationBoundaryByBroker).toEqual({ longbridge: { keep: "2026-12-14T22:00:00.000Z" }, ibkr: { leave: "y" } });
    const logs = next.strategyRunLogs.map((e) => [e.strategyId, e.type, e.details]);
    expect(logs).toEqual(
      expect.arrayContaining([
        ["keep", "allocation_changed", { allocationPercent: 60, automaticExecution: false, previousAllocationPercent: 40, source: "portfolio_simulation" }],
        ["new", "strategy_added", { allocationPercent: 33.4, automaticExecution: false, previousAllocationPercent: 0, source: "portfolio_simulation" }],
      ]),
    );
    expect(logs).toHaveLength(2);
    expect(next.auditEvents[0]).toMatchObject({ level: "info", message: "Applied" });
  });

  it("logs a strategy that leaves as removed, at level warn", () => {
    const next = applySimulatedPortfolio(state, "ibkr", [{ strategyId: "keep", allocationPercent: 50 }], clock, "Applied");
    const removed = next.strategyRunLogs.find((e) => e.type === "strategy_removed");
    expect(removed).toMatchObject({ strategyId: "leave", level: "warn", details: { allocationPercent: 20, source: "portfolio_simulation" } });
    expect(next.allocations.find((a) => a.brokerType === "ibkr" && a.strategyId === "keep")).toMatchObject({ executionTiming: "pre_close", scheduledTime: "15:50", paused: true });
  });

  it("refuses a mix that breaks the rules, first failure winning, and changes nothing", () => {
    const rows: Array<[Array<{ strategyId: string; allocationPercent: number }>, string]> = [
      [[], "portfolio must contain at least one strategy"],
      [[{ strategyId: "", allocationPercent: 10 }], "portfolio allocations must be between 0 and 100"],
      [[{ strategyId: "a", allocationPercent: 0 }], "portfolio allocations must be between 0 and 100"],
      [[{ strategyId: "a", allocationPercent: 100.5 }], "portfolio allocations must be between 0 and 100"],
      [[{ strategyId: "a", allocationPercent: 10 }, { strategyId: "a", allocationPercent: 10 }], "portfolio strategies must be unique"],
      [[{ strategyId: "a", allocationPercent: 60 }, { strategyId: "b", allocationPercent: 40.0001 }], "portfolio allocations must total 100 or less"],
    ];
    for (const [items, message] of rows) expect(() => applySimulatedPortfolio(state, "ibkr", items, clock, "Applied"), message).toThrow(message);
    expect(applySimulatedPortfolio(state, "ibkr", [{ strategyId: "a", allocationPercent: 60 }, { strategyId: "b", allocationPercent: 40.000000001 }], clock, "x").allocations).toHaveLength(3);
  });
});
