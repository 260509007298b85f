import { describe, expect, it } from "vitest";
import {
  DEFAULT_RISK_LIMITS,
  expectedQuantity,
  fnv1a32,
  intentKeyText,
  planRebalance,
  previewSignals,
  runExecutionSymbols,
  cashHoldingStrategyIds,
  slicingIssueText,
  type PlanAllocation,
  type PlanInput,
  type PlanSignal,
  type PlanSnapshot,
  type RebalancePlan,
} from "../../../src/domain/planner";

function snapshot(overrides: Partial<PlanSnapshot> = {}): PlanSnapshot {
  return {
    localAccountHash: "ibkr_0123456789abcdef01234567",
    netLiquidation: 100_000,
    positions: [],
    quotes: [{ symbol: "SPY", price: 500, marketDataType: "realtime" }],
    marketClock: { session: "regular" },
    ...overrides,
  };
}

const alloc = (strategyId: string, allocationPercent: number, enabled = true): PlanAllocation => ({
  strategyId,
  strategyName: strategyId.toUpperCase(),
  allocationPercent,
  enabled,
});

const signal = (signalId: string, targets: Array<[string, number]>, allowed?: string[]): PlanSignal => ({
  signalId,
  targetPositions: targets.map(([symbol, weight]) => ({ symbol, weight })),
  allowedInstruments: allowed ?? targets.map(([symbol]) => symbol),
});

function input(overrides: Partial<PlanInput> = {}): PlanInput {
  return {
    userId: "user-1",
    brokerType: "ibkr",
    snapshot: snapshot(),
    signalsByStrategyId: { alpha: signal("sig-a", [["SPY", 1]]) },
    allocations: [alloc("alpha", 50)],
    riskLimits: { ...DEFAULT_RISK_LIMITS },
    ...overrides,
  };
}

const row = (plan: RebalancePlan, symbol: string) => plan.rows.find((r) => r.symbol === symbol)!;

describe("rebalance plan", () => {
  it("buys 98 SPY at 501.5 in children of 29, 29, 29 and 11 with 15 s of pacing", () => {
    const plan = planRebalance(input());
    expect(plan.virtualCapital).toBe(50_000);
    expect(plan.deployableCapital).toBe(49_000);
    expect(row(plan, "SPY")).toMatchObject({
      side: "buy",
      quantity: 98,
      targetNotional: 49_000,
      targetQuantity: 98,
      limitPrice: 501.5,
      orderType: "limit",
      reason: "rebalance",
      notional: 98 * 500,
      strategyContributions: [{ strategyId: "alpha", strategyName: "ALPHA", allocationPercent: 50, targetWeight: 1, targetNotional: 49_000 }],
    });
    expect(plan.childOrders.map((c) => [c.id, c.sequence, c.quantity])).toEqual([
      [`${plan.intentId}:buy:SPY:1`, 1, 29],
      [`${plan.intentId}:buy:SPY:2`, 2, 29],
      [`${plan.intentId}:buy:SPY:3`, 3, 29],
      [`${plan.intentId}:buy:SPY:4`, 4, 11],
    ]);
    expect(plan.childOrders[0]!.notional).toBe(29 * 501.5);
    expect(plan.totalBuyNotional).toBe(98 * 501.5);
    expect(plan.estimatedPacingSeconds).toBe(15);
    expect(plan.slicingIssue).toBeNull();
  });

  // Rows of one plan: NL 100,000, one strategy at 50 %, cash buffer 2 %, so 49,000 to deploy.
  const rows: Array<[string, Partial<PlanInput>, string, Record<string, unknown>]> = [
    [
      "a held symbol no longer targeted is sold to its fractional remainder, below the minimum too",
      {
        signalsByStrategyId: { alpha: signal("sig-a", [["SPY", 1]], ["SPY", "QQQ"]) },
        snapshot: snapshot({ positions: [{ symbol: "QQQ", quantity: 3.7 }], quotes: [{ symbol: "SPY", price: 500, marketDataType: "realtime" }, { symbol: "QQQ", price: 100, marketDataType: "realtime" }] }),
      },
      "QQQ",
      { side: "sell", quantity: 3, targetQuantity: 0, limitPrice: 99.7, notional: 300, reason: "rebalance" },
    ],
    [
      "a held symbol outside every allowlist is left out",
      { snapshot: snapshot({ positions: [{ symbol: "IWM", quantity: 5 }] }) },
      "IWM",
      {},
    ],
    [
      "10.4 shares held against a target of 10.9 quotes round to no trade",
      { snapshot: snapshot({ positions: [{ symbol: "SPY", quantity: 10.4 }] }), signalsByStrategyId: { alpha: signal("sig-a", [["SPY", 5450 / 49_000]]) } },
      "SPY",
      { side: "hold", quantity: 0, targetQuantity: 10, reason: "whole_share_rounding", currentQuantity: 10.4 },
    ],
    ["a quote of 0 holds whatever the target", { snapshot: snapshot({ quotes: [{ symbol: "SPY", price: 0, marketDataType: "realtime" }] }) }, "SPY", { side: "hold", reason: "missing_quote", limitPrice: 0, targetQuantity: 0 }],
    ["no quote holds", { snapshot: snapshot({ quotes: [] }) }, "SPY", { side: "hold", reason: "missing_quote", quote: 0 }],
    [
      "inside the drift band holds at the quote",
      { snapshot: snapshot({ positions: [{ symbol: "SPY", quantity: 97.5 }] }) },
      "SPY",
      { side: "hold", reason: "within_drift", limitPrice: 500, quantity: 0 },
    ],
    [
      "just outside the drift band trades",
      { snapshot: snapshot({ positions: [{ symbol: "SPY", quantity: 97 }] }), riskLimits: { ...DEFAULT_RISK_LIMITS, minimumRebalanceNotional: 0 } },
      "SPY",
      { side: "buy", quantity: 1, reason: "rebalance" },
    ],
    [
      "a trade below the minimum is suppressed with its notional",
      { snapshot: snapshot({ positions: [{ symbol: "SPY", quantity: 97 }] }), riskLimits: { ...DEFAULT_RISK_LIMITS, driftPercent: 0, minimumRebalanceNotional: 500.02 } },
      "SPY",
      { side: "hold", quantity: 0, reason: "below_minimum_rebalance_notional", suppressedNotional: 500, limitPrice: 501.5 },
    ],
    [
      "a trade whose notional plus 0.01 reaches the minimum trades",
      { snapshot: snapshot({ positions: [{ symbol: "SPY", quantity: 97 }] }), riskLimits: { ...DEFAULT_RISK_LIMITS, driftPercent: 0, minimumRebalanceNotional: 500.01 } },
      "SPY",
      { side: "buy", quantity: 1, reason: "rebalance" },
    ],
    [
      "a delayed quote in the regular session is a market order priced 3 % up, rounded up to the cent",
      { snapshot: snapshot({ quotes: [{ symbol: "SPY", price: 100.001, marketDataType: "delayed" }] }) },
      "SPY",
      { orderType: "market", limitPrice: 103.01, quantity: 489, notional: 489 * 103.01 },
    ],
    [
      "a delayed quote outside the regular session is a limit order",
      { snapshot: snapshot({ quotes: [{ symbol: "SPY", price: 500, marketDataType: "delayed" }], marketClock: { session: "after_hours" } }) },
      "SPY",
      { orderType: "limit", limitPrice: 501.5 },
    ],
    [
      "a delayed quote at Longbridge is a limit order",
      { brokerType: "longbridge", snapshot: snapshot({ quotes: [{ symbol: "SPY", price: 500, marketDataType: "delayed" }] }) },
      "SPY",
      { orderType: "limit" },
    ],
    [
      "a limit sell is priced below the quote",
      { snapshot: snapshot({ positions: [{ symbol: "SPY", quantity: 120 }] }) },
      "SPY",
      { side: "sell", quantity: 22, limitPrice: 498.5, notional: 22 * 500 },
    ],
    [
      "a negative holding counts as none",
      { snapshot: snapshot({ positions: [{ symbol: "SPY", quantity: -5 }] }) },
      "SPY",
      { currentQuantity: 0, quantity: 98 },
    ],
  ];
  it.each(rows)("%s", (_name, overrides, symbol, expected) => {
    const plan = planRebalance(input(overrides));
    if (Object.keys(expected).length === 0) expect(plan.rows.map((r) => r.symbol)).not.toContain(symbol);
    else expect(row(plan, symbol)).toMatchObject(expected);
  });

  it("stops slicing when one share costs more than the single-order limit", () => {
    const plan = planRebalance(input({ snapshot: snapshot({ quotes: [{ symbol: "SPY", price: 20_000, marketDataType: "realtime" }] }) }));
    expect(row(plan, "SPY")).toMatchObject({ side: "buy", quantity: 2 });
    expect(plan.childOrders).toEqual([]);
    expect(plan.estimatedPacingSeconds).toBe(0);
    expect(plan.slicingIssue).toEqual({ code: "single_share_above_limit", symbol: "SPY" });
    expect(slicingIssueText(plan.slicingIssue!)).toBe("SPY costs more than the single-order limit");
    expect(slicingIssueText({ code: "non_integer_order_quantity", symbol: "" })).toBe(
      "An instrument order quantity is not a whole number; automatic execution stopped",
    );
  });

  it("sends sells first, then buys, each side by symbol, numbering children across the plan", () => {
    const plan = planRebalance(
      input({
        signalsByStrategyId: { alpha: signal("sig-a", [["QQQ", 0.5], ["AAPL", 0.5]], ["QQQ", "AAPL", "TLT", "IWM"]) },
        allocations: [alloc("alpha", 100)],
        snapshot: snapshot({
          positions: [{ symbol: "TLT", quantity: 10 }, { symbol: "IWM", quantity: 10 }],
          quotes: ["QQQ", "AAPL", "TLT", "IWM"].map((symbol) => ({ symbol, price: 10_000, marketDataType: "realtime" })),
        }),
      }),
    );
    expect(plan.rows.map((r) => r.symbol)).toEqual(["AAPL", "IWM", "QQQ", "TLT"]);
    expect(plan.childOrders.map((c) => `${c.sequence} ${c.side} ${c.symbol} ${c.quantity}`)).toEqual([
      "1 sell IWM 1", "2 sell IWM 1", "3 sell IWM 1", "4 sell IWM 1", "5 sell IWM 1", "6 sell IWM 1", "7 sell IWM 1", "8 sell IWM 1", "9 sell IWM 1", "10 sell IWM 1",
      "11 sell TLT 1", "12 sell TLT 1", "13 sell TLT 1", "14 sell TLT 1", "15 sell TLT 1", "16 sell TLT 1", "17 sell TLT 1", "18 sell TLT 1", "19 sell TLT 1", "20 sell TLT 1",
      "21 buy AAPL 1", "22 buy AAPL 1", "23 buy AAPL 1", "24 buy AAPL 1",
      "25 buy QQQ 1", "26 buy QQQ 1", "27 buy QQQ 1", "28 buy QQQ 1",
    ]);
    expect(plan.totalSellNotional).toBeCloseTo(20 * 9970);
  });

  it("adds the contributions of several strategies to one symbol and keeps only the execution symbols", () => {
    const plan = planRebalance(
      input({
        allocations: [alloc("beta", 20), alloc("alpha", 30)],
        signalsByStrategyId: { alpha: signal("sig-a", [["SPY", 0.5], ["QQQ", 0.5]]), beta: signal("sig-b", [["SPY", 1]]) },
        executionSymbols: [" spy", "SPY", ""],
        snapshot: snapshot({ positions: [{ symbol: "QQQ", quantity: 5 }] }),
      }),
    );
    expect(plan.rows.map((r) => r.symbol)).toEqual(["SPY"]);
    expect(row(plan, "SPY").targetNotional).toBeCloseTo(14_700 + 19_600);
    expect(row(plan, "SPY").strategyContributions.map((c) => c.strategyId)).toEqual(["alpha", "beta"]);
  });

  it("is empty without an account, without allocations, or when an allocation has no signal", () => {
    for (const overrides of [
      { snapshot: null },
      { allocations: [alloc("alpha", 0), alloc("beta", 10, false)] },
      { allocations: [alloc("alpha", 50), alloc("beta", 10)] },
    ] as Array<Partial<PlanInput>>) {
      const plan = planRebalance(input(overrides));
      expect(plan).toMatchObject({ rows: [], childOrders: [], totalBuyNotional: 0, totalSellNotional: 0, estimatedPacingSeconds: 0, slicingIssue: null });
    }
    expect(planRebalance(input({ snapshot: null })).virtualCapital).toBe(0);
  });

  it("gives the expected holding of each side", () => {
    expect(expectedQuantity({ side: "buy", quantity: 3, currentQuantity: 1.5 })).toBe(4.5);
    expect(expectedQuantity({ side: "sell", quantity: 3, currentQuantity: 2 })).toBe(0);
    expect(expectedQuantity({ side: "hold", quantity: 0, currentQuantity: 2.5 })).toBe(2.5);
  });
});

// An independent FNV-1a over a list of 16-bit units.
function oracle(units: number[]): string {
  let hash = 2166136261n;
  for (const unit of units) hash = ((hash ^ BigInt(unit)) * 16777619n) % 2n ** 32n;
  return hash.toString(16).padStart(8, "0");
}
const units = (text: string) => Array.from({ length: text.length }, (_, i) => text.charCodeAt(i));

describe("intent id", () => {
  it("hashes abc to 1a47e90b and the empty anonymous plan to intent_dacc36ec", () => {
    expect(fnv1a32("abc").toString(16)).toBe("1a47e90b");
    const plan = planRebalance(input({ userId: "anonymous", snapshot: null, allocations: [], signalsByStrategyId: {} }));
    expect(plan.intentId).toBe("intent_dacc36ec");
    expect(plan.allocationId).toBe("no-allocation:cash-buffer:2");
  });

  it("writes the key text in its order, with and without a schedule key, and hashes UTF-16 code units", () => {
    const strategies = { "动量": signal("sig-动", [["SPY", 1]]), "😀-etf": signal("sig-2", [["SPY", 1]]) };
    const base = input({ allocations: [alloc("😀-etf", 2.5), alloc("动量", 35)], signalsByStrategyId: strategies });
    // Allocations are sorted locale-aware: the emoji sorts before the Han characters, although its
    // first code unit is the larger one.
    const withoutSchedule =
      '{"userId":"user-1","brokerType":"ibkr","localAccountHash":"ibkr_0123456789abcdef01234567",' +
      '"strategyId":"😀-etf+动量#all-symbols","signalId":"😀-etf:sig-2|动量:sig-动","allocationId":"😀-etf:2.5|动量:35:cash-buffer:2"}';
    const key = { userId: "user-1", brokerType: "ibkr" as const, localAccountHash: "ibkr_0123456789abcdef01234567", signalsByStrategyId: strategies, scope: null, cashBufferPercent: 2 };
    const taking = [alloc("😀-etf", 2.5), alloc("动量", 35)];
    expect(intentKeyText({ ...key, taking })).toBe(withoutSchedule);
    const withSchedule = `${withoutSchedule.slice(0, -1)},"scheduledAt":"2026-03-20|15:40"}`;
    expect(intentKeyText({ ...key, taking, scheduledAt: "2026-03-20|15:40" })).toBe(withSchedule);

    expect(planRebalance(base).intentId).toBe(`intent_${oracle(units(withoutSchedule))}`);
    expect(planRebalance({ ...base, scheduledAt: "2026-03-20|15:40" }).intentId).toBe(`intent_${oracle(units(withSchedule))}`);
    // The emoji is two code units; hashing its UTF-8 bytes instead would give another id.
    expect(units("😀")).toEqual([0xd83d, 0xde00]);
    expect(fnv1a32("😀").toString(16).padStart(8, "0")).toBe(oracle([0xd83d, 0xde00]));
    expect(oracle([...new TextEncoder().encode(withoutSchedule)])).not.toBe(oracle(units(withoutSchedule)));
  });

  it("changes with what identifies the run and not with quotes or positions", () => {
    const id = planRebalance(input()).intentId;
    const changed: Array<Partial<PlanInput>> = [
      { riskLimits: { ...DEFAULT_RISK_LIMITS, cashBufferPercent: 3 } },
      { allocations: [alloc("alpha", 51)] },
      { signalsByStrategyId: { alpha: signal("sig-b", [["SPY", 1]]) } },
      { scheduledAt: "2026-03-20|10:05" },
      { executionSymbols: ["SPY"] },
      { userId: "user-2" },
      { brokerType: "longbridge" },
      { snapshot: snapshot({ localAccountHash: "ibkr_other" }) },
    ];
    for (const overrides of changed) expect(planRebalance(input(overrides)).intentId).not.toBe(id);
    const same: Array<Partial<PlanInput>> = [
      { snapshot: snapshot({ quotes: [{ symbol: "SPY", price: 510, marketDataType: "delayed" }], positions: [{ symbol: "SPY", quantity: 3 }] }) },
      { riskLimits: { ...DEFAULT_RISK_LIMITS, driftPercent: 5, maxSingleOrderNotional: 1 } },
      { allocations: [alloc("alpha", 50), alloc("beta", 0)] },
    ];
    for (const overrides of same) expect(planRebalance(input(overrides)).intentId).toBe(id);
  });

  it("is the same whatever order the strategies are listed in", () => {
    const signals = { alpha: signal("a", [["SPY", 1]]), beta: signal("b", [["SPY", 1]]) };
    const a = planRebalance(input({ allocations: [alloc("alpha", 10), alloc("beta", 20)], signalsByStrategyId: signals }));
    const b = planRebalance(input({ allocations: [alloc("beta", 20), alloc("alpha", 10)], signalsByStrategyId: signals }));
    expect(a.intentId).toBe(b.intentId);
    expect(a.allocationId).toBe("alpha:10|beta:20:cash-buffer:2");
  });
});

describe("signal choice and execution symbols", () => {
  it("previews with the active signal, else the latest one, and lists those", () => {
    const choice = previewSignals([alloc("b", 10), alloc("a", 10), alloc("c", 0)], { a: "active-a" }, { a: "latest-a", b: "latest-b", c: "latest-c" });
    expect(choice).toEqual({ signalsByStrategyId: { a: "active-a", b: "latest-b" }, latestOnlyStrategyIds: ["b"] });
  });

  it("takes the target symbols of both signals of every due strategy", () => {
    const adopted = { a: signal("1", [["spy ", 1]]), b: signal("2", [["IWM", 1]]) };
    const refreshed = { a: signal("3", [["QQQ", 0.5], ["SPY", 0.5]]) };
    expect(runExecutionSymbols(["a"], adopted, refreshed)).toEqual(["QQQ", "SPY"]);
  });
});

describe("a strategy that holds cash for its share", () => {
  const account = { brokerType: "ibkr" as const, localAccountHash: "ibkr_0123456789abcdef01234567" };
  const ran = (strategyId: string, localAccountHash = account.localAccountHash, brokerType = "ibkr") => ({ brokerType, localAccountHash, strategyContributions: [{ strategyId }] });

  it.each([
    ["deployed later, never adopted, never ran here: cash", { adopted: [], intents: [] }, ["beta"]],
    ["it has an adopted target now", { adopted: ["beta"], intents: [] }, []],
    ["it ran on this account before (its adopted signal since forgotten): it may own symbols", { adopted: [], intents: [ran("beta")] }, []],
    ["it ran only on another account", { adopted: [], intents: [ran("beta", "ibkr_ffffffffffffffffffffffff")] }, ["beta"]],
    ["another strategy's runs say nothing of it", { adopted: [], intents: [ran("alpha")] }, ["beta"]],
  ] as const)("%s", (_name, { adopted, intents }, expected) => {
    const ids = cashHoldingStrategyIds({
      allocations: [alloc("alpha", 50), alloc("beta", 40), alloc("idle", 0)],
      ...account,
      adoptedStrategyIds: new Set(["alpha", ...adopted]),
      intents,
    });
    expect(ids).toEqual(expected);
  });

  it("a Longbridge strategy that ran under an earlier authorization is not cash", () => {
    const ids = (intents: object[]) =>
      cashHoldingStrategyIds({ allocations: [alloc("beta", 40)], brokerType: "longbridge", localAccountHash: "longbridge_new", adoptedStrategyIds: new Set(), intents });
    expect(ids([ran("beta", "longbridge_old", "longbridge")])).toEqual([]);
    expect(ids([ran("beta", "ibkr_0123456789abcdef01234567", "ibkr")])).toEqual(["beta"]);
  });

  it("plans the other strategies' targets and leaves its share in cash", () => {
    const allocations = [alloc("alpha", 50), alloc("beta", 40)];
    expect(planRebalance(input({ allocations })).rows).toEqual([]);
    const plan = planRebalance(input({ allocations, cashStrategyIds: ["beta"] }));
    expect(row(plan, "SPY")).toMatchObject({ side: "buy", targetQuantity: 98, quantity: 98 });
    expect(plan.virtualCapital).toBe(90_000);
    expect(plan.rows.map((r) => r.symbol)).toEqual(["SPY"]);
    // Listed as cash but with a signal after all: the signal counts.
    const both = planRebalance(input({ allocations, cashStrategyIds: ["beta"], signalsByStrategyId: { alpha: signal("sig-a", [["SPY", 1]]), beta: signal("sig-b", [["SPY", 1]]) } }));
    expect(row(both, "SPY").targetQuantity).toBe(98 + 78);
  });
});
