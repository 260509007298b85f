import { describe, expect, it } from "vitest";
import { latestStoppedOutcome, stoppedCounts, stoppedIntentOf, stoppedPartWay, stoppedRun } from "../../../src/domain/health/stopped_run";
import type { IntentChild } from "../../../src/domain/intents";

const HASH = "ibkr_0123456789abcdef01234567";
const KEY = "alpha@2026-03-20T14:05:00.000Z";

function child(n: number, side: "sell" | "buy", symbol: string, status: IntentChild["status"], filledQuantity = 0, brokerOrderId?: number): IntentChild {
  return { id: `c${n}`, sequence: n, side, symbol, requestedQuantity: 30, limitPrice: 100, protectedNotional: 3000, orderType: "LMT", status, filledQuantity, averageFillPrice: filledQuantity > 0 ? 100 : 0, ...(brokerOrderId === undefined ? {} : { brokerOrderId }) } as IntentChild;
}

const intent = (status: string, children: IntentChild[]) => ({
  status,
  scheduledAt: KEY,
  brokerType: "ibkr" as const,
  localAccountHash: HASH,
  children,
  targetRows: [
    { symbol: "QQQ", side: "sell", currentQuantity: 140, targetQuantity: 80, expectedQuantity: 80, requestedQuantity: 60 },
    { symbol: "SPY", side: "buy", currentQuantity: 0, targetQuantity: 50, expectedQuantity: 50, requestedQuantity: 50 },
  ],
}) as never;

describe("a run stopped part-way", () => {
  it("is a failed batch with at least one child that reached the broker", () => {
    const rows: Array<[string, string, IntentChild[], boolean]> = [
      ["a sell filled, the next cancelled", "failed", [child(1, "sell", "QQQ", "filled", 30, 101), child(2, "sell", "QQQ", "cancelled", 0, 102), child(3, "buy", "SPY", "planned")], true],
      ["the first sell cancelled unfilled", "failed", [child(1, "sell", "QQQ", "cancelled", 0, 101), child(2, "buy", "SPY", "planned")], true],
      ["nothing sent", "failed", [child(1, "sell", "QQQ", "planned"), child(2, "buy", "SPY", "planned")], false],
      ["filled", "filled", [child(1, "sell", "QQQ", "filled", 30, 101)], false],
      ["still working at the broker", "cancel_requested", [child(1, "sell", "QQQ", "filled", 30, 101), child(2, "sell", "QQQ", "submitted", 0, 102)], false],
    ];
    for (const [name, status, children, stopped] of rows) expect(stoppedPartWay(intent(status, children)), name).toBe(stopped);
  });

  it("says what it filled and what the account holds against the targets, of its own account only", () => {
    const stopped = intent("failed", [child(1, "sell", "QQQ", "filled", 30, 101), child(2, "sell", "QQQ", "cancelled", 0, 102), child(3, "buy", "SPY", "planned")]);
    const account = { brokerType: "ibkr", localAccountHash: HASH, netLiquidation: 100_000, totalCashValue: 72_000, positions: [{ symbol: "QQQ", quantity: 110 }] };
    expect(stoppedRun(stopped, account)).toEqual({
      orders: 3,
      sent: 2,
      filled: 1,
      fills: [{ side: "sell", symbol: "QQQ", quantity: 30 }],
      holdings: [
        { symbol: "QQQ", held: 110, target: 80 },
        { symbol: "SPY", held: 0, target: 50 },
      ],
      cashPercent: 72,
    });
    // Another account's snapshot, or none: what it filled only.
    for (const other of [null, { ...account, localAccountHash: "ibkr_ffffffffffffffffffffffff" }, { ...account, brokerType: "longbridge" }]) {
      expect(stoppedRun(stopped, other)).toMatchObject({ holdings: null, cashPercent: null, filled: 1 });
    }
  });

  it("is found for its outcome's group, and stands until the strategy's next instant", () => {
    const stopped = intent("failed", [child(1, "sell", "QQQ", "filled", 30, 101), child(2, "sell", "QQQ", "cancelled", 0, 102)]);
    const outcome = { id: `ibkr:${KEY}`, brokerType: "ibkr" as const, boundaryIds: [KEY], strategyIds: ["alpha"], status: "stopped" as const, recordedAt: "2026-03-20T14:05:40.000Z", message: "m", gateIds: [], text: { key: "run.stopped", args: ["IBKR", 1, 6, "x"] } };
    expect(stoppedIntentOf(outcome, [stopped])).toBe(stopped);
    expect(stoppedIntentOf({ ...outcome, boundaryIds: ["alpha@2026-03-19T14:05:00.000Z"] }, [stopped])).toBeUndefined();
    expect(stoppedCounts(outcome)).toEqual({ filled: 1, orders: 6 });
    expect(stoppedCounts({ ...outcome, status: "submitted" })).toBeNull();
    const alpha = { strategyId: "alpha", brokerType: "ibkr" as const, allocationPercent: 50, enabled: true, automationEnabled: true, scheduledTime: "10:05" };
    expect(latestStoppedOutcome([outcome], "ibkr", [alpha], Date.parse("2026-03-20T20:00:00.000Z"))).toBe(outcome);
    // Monday 10:05: the next instant came.
    expect(latestStoppedOutcome([outcome], "ibkr", [alpha], Date.parse("2026-03-23T14:05:00.000Z"))).toBeNull();
    expect(latestStoppedOutcome([outcome], "ibkr", [{ ...alpha, paused: true }], Date.parse("2026-03-20T20:00:00.000Z"))).toBeNull();
  });
});
