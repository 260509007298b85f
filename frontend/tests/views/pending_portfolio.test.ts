import { describe, expect, it } from "vitest";
import { applyPendingPortfolio, pendingPortfolio, setPendingPortfolio, type BrokerFacts } from "../../src/views/pending_portfolio";
import { PageStore } from "../../src/state/store";

const connections = (connected: boolean, hasSnapshot: boolean): BrokerFacts["connections"] => ({
  ibkr: { connected: false, hasSnapshot: false },
  longbridge: { connected, hasSnapshot },
});

describe("a mix waiting for its broker", () => {
  it("is applied once that broker is connected with its account and nothing runs, then dropped", () => {
    const store = new PageStore({ storage: null });
    setPendingPortfolio({ broker: "longbridge", items: [{ strategyId: "a", weightPercent: 60 }] });
    const rows: Array<[string, BrokerFacts["connections"], boolean, boolean]> = [
      ["disconnected", connections(false, false), false, false],
      ["account loading", connections(true, false), false, false],
      ["execution running", connections(true, true), true, false],
      ["ready", connections(true, true), false, true],
    ];
    for (const [name, state, executionBusy, applied] of rows) {
      expect(applyPendingPortfolio(store, { connections: state, executionBusy }, { a: "Alpha" }), name).toBe(applied);
    }
    expect(pendingPortfolio()).toBeNull();
    expect(store.state.brokerType).toBe("longbridge");
    expect(store.state.allocations).toMatchObject([{ strategyId: "a", strategyName: "Alpha", brokerType: "longbridge", allocationPercent: 60, paused: true }]);
    expect(applyPendingPortfolio(store, { connections: connections(true, true), executionBusy: false }, {})).toBe(false);
  });
});
