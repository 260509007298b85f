import { describe, expect, it } from "vitest";
import {
  applicationReadiness,
  chooseBroker,
  dragWindow,
  equalWeights,
  filterStrategies,
  initialWeights,
  periodReturnOfStrategy,
  presetStartIndex,
  presetWindow,
  selectedStrategies,
  simulatePortfolio,
  simulationMetrics,
  toggleWeight,
  weightFromInput,
  windowPoints,
  type BrokerConnections,
  type SimulationPoint,
} from "../../../src/domain/simulation";

const curve = (...values: Array<[string, number]>) => values.map(([date, equityValue]) => ({ date, equityValue }));

// Three days on which every curve rises 1 % and then falls 2 %.
const UP_DOWN = curve(["2026-01-02", 100], ["2026-01-05", 101], ["2026-01-06", 98.98]);

describe("simulatePortfolio", () => {
  it("weights each day's return by the target weight, with cash earning nothing", () => {
    const rows: Array<{ name: string; weights: number[]; day1: number }> = [
      { name: "50 and 50", weights: [50, 50], day1: 0.01 },
      { name: "30 and 30, 40 % cash", weights: [30, 30], day1: 0.006 },
      { name: "100 in one", weights: [100], day1: 0.01 },
    ];
    for (const row of rows) {
      const allocations = row.weights.map((weightPercent, i) => ({ strategyId: `s${i}`, weightPercent }));
      const series = Object.fromEntries(allocations.map((a) => [a.strategyId, UP_DOWN]));
      const result = simulatePortfolio(allocations, series);
      expect(result.status, row.name).toBe("ready");
      const total = row.weights.reduce((a, b) => a + b, 0);
      expect(result.cashWeightPercent, row.name).toBeCloseTo(100 - total, 12);
      expect(result.points![0], row.name).toEqual({ date: "2026-01-02", equityValue: 100, dailyReturn: 0, drawdownValue: 0 });
      expect(result.points![1]!.dailyReturn, row.name).toBeCloseTo(row.day1, 12);
      expect(result.points![1]!.equityValue, row.name).toBeCloseTo(100 * (1 + row.day1), 10);
      // Day 2: each curve falls 2 %; the drawdown is measured from day 1's peak.
      const day2 = (total / 100) * -0.02;
      expect(result.points![2]!.dailyReturn, row.name).toBeCloseTo(day2, 12);
      expect(result.points![2]!.drawdownValue, row.name).toBeCloseTo(day2, 12);
      expect([result.startDate, result.endDate], row.name).toEqual(["2026-01-02", "2026-01-06"]);
    }
  });

  it("rebalances daily rather than letting the weights drift", () => {
    const a = curve(["2026-01-02", 100], ["2026-01-05", 200], ["2026-01-06", 200]);
    const b = curve(["2026-01-02", 100], ["2026-01-05", 100], ["2026-01-06", 50]);
    const result = simulatePortfolio(
      [
        { strategyId: "a", weightPercent: 50 },
        { strategyId: "b", weightPercent: 50 },
      ],
      { a, b },
    );
    // Day 1: +50 %; day 2: half of -50 % on the rebalanced book, not a's drifted two thirds.
    expect(result.points!.map((p) => p.equityValue)).toEqual([100, 150, 112.5]);
  });

  it("refuses weights above 100 beyond rounding noise, and an empty recipe", () => {
    const rows: Array<{ weights: number[]; status: string }> = [
      { weights: [50, 50.000000001], status: "ready" },
      { weights: [50, 50.00001], status: "overweight" },
      { weights: [], status: "empty" },
      { weights: [0, -5, Number.NaN], status: "empty" },
      { weights: [Number.POSITIVE_INFINITY, 20], status: "ready" },
    ];
    for (const row of rows) {
      const allocations = row.weights.map((weightPercent, i) => ({ strategyId: `s${i}`, weightPercent }));
      const series = Object.fromEntries(allocations.map((a) => [a.strategyId, UP_DOWN]));
      expect(simulatePortfolio(allocations, series).status, JSON.stringify(row.weights)).toBe(row.status);
    }
  });

  it("names the strategies whose curves are missing or unusable", () => {
    const series: Record<string, unknown> = {
      good: UP_DOWN,
      one: curve(["2026-01-02", 100]),
      badDates: [
        { date: "2026-1-2", equityValue: 100 },
        { date: "2026-01-05T00:00:00Z", equityValue: 101 },
        { date: "2026-01-06", equityValue: 102 },
      ],
      badValues: curve(["2026-01-02", 0], ["2026-01-05", -1], ["2026-01-06", 102]),
      notList: { date: "2026-01-02", equityValue: 100 },
    };
    const ids = ["good", "one", "badDates", "badValues", "notList", "absent"];
    const result = simulatePortfolio(
      ids.map((strategyId) => ({ strategyId, weightPercent: 10 })),
      series,
    );
    expect(result).toEqual({ status: "missing_series", totalWeightPercent: 60, missingStrategyIds: ids.slice(1) });
  });

  it("needs two common dates", () => {
    const rows: Array<{ name: string; b: ReturnType<typeof curve>; status: string }> = [
      { name: "no common date", b: curve(["2025-01-02", 1], ["2025-01-03", 2]), status: "insufficient_history" },
      { name: "one common date", b: curve(["2026-01-02", 1], ["2025-01-03", 2]), status: "insufficient_history" },
      { name: "two common dates", b: curve(["2026-01-06", 1], ["2026-01-02", 2]), status: "ready" },
      { name: "one date twice", b: curve(["2026-01-02", 1], ["2026-01-02", 2]), status: "insufficient_history" },
    ];
    for (const row of rows) {
      const result = simulatePortfolio(
        [
          { strategyId: "a", weightPercent: 40 },
          { strategyId: "b", weightPercent: 40 },
        ],
        { a: UP_DOWN, b: row.b },
      );
      expect(result.status, row.name).toBe(row.status);
      if (row.status === "insufficient_history") expect(result.missingStrategyIds, row.name).toEqual(["a", "b"]);
    }
  });

  it("reads points in date order and lets a later point of the same date win", () => {
    const a = [
      { date: "2026-01-05", equityValue: 999 },
      { date: "2026-01-02", equityValue: 100 },
      { date: "2026-01-05", equityValue: 110 },
    ];
    const result = simulatePortfolio([{ strategyId: "a", weightPercent: 100 }], { a });
    expect(result.points!.map((p) => [p.date, p.equityValue])).toEqual([
      ["2026-01-02", 100],
      ["2026-01-05", 110.00000000000001],
    ]);
  });
});

function points(...equity: number[]): SimulationPoint[] {
  let peak = 0;
  return equity.map((equityValue, i) => {
    peak = Math.max(peak, equityValue);
    return {
      date: `2026-02-${String(i + 1).padStart(2, "0")}`,
      equityValue,
      dailyReturn: i === 0 ? 0.5 : equityValue / equity[i - 1]! - 1,
      drawdownValue: equityValue / peak - 1,
    };
  });
}

describe("windowPoints", () => {
  it("rebases the window to 100 and measures drawdowns from its own peak", () => {
    const all = points(100, 200, 150, 180, 120);
    const window = windowPoints(all, 2, 4);
    expect(window.map((p) => p.equityValue)).toEqual([100, 120, 80]);
    expect(window.map((p) => p.drawdownValue)).toEqual([0, 0, 80 / 120 - 1]);
    expect(window[0]!.dailyReturn).toBe(0);
    expect(window[1]!.dailyReturn).toBe(all[3]!.dailyReturn);
  });

  it("rounds and clamps the indices", () => {
    const all = points(100, 110, 120, 130);
    const rows: Array<[number, number, string[]]> = [
      [0.4, 2.6, ["2026-02-01", "2026-02-02", "2026-02-03", "2026-02-04"]],
      [-3, 99, ["2026-02-01", "2026-02-02", "2026-02-03", "2026-02-04"]],
      [3, 3, ["2026-02-03", "2026-02-04"]],
      [2, 0, ["2026-02-01", "2026-02-02"]],
    ];
    for (const [start, end, dates] of rows) {
      expect(
        windowPoints(all, start, end).map((p) => p.date),
        `${start}..${end}`,
      ).toEqual(dates);
    }
    expect(windowPoints([], 0, 5)).toEqual([]);
    expect(windowPoints(all.slice(0, 1), 0, 5).map((p) => p.equityValue)).toEqual([100]);
  });
});

describe("simulationMetrics", () => {
  it("annualises a window's total return over its number of daily returns", () => {
    for (const m of [1, 5, 21, 252, 600]) {
      // m daily returns compounding to +10 %.
      const daily = 1.1 ** (1 / m) - 1;
      const equity = Array.from({ length: m + 1 }, (_, i) => 100 * (1 + daily) ** i);
      const metrics = simulationMetrics(points(...equity));
      expect(metrics.totalReturn, `m=${m}`).toBeCloseTo(0.1, 10);
      expect(metrics.annualizedReturn, `m=${m}`).toBeCloseTo(1.1 ** (252 / m) - 1, 8);
    }
  });

  it("gives sample volatility, the worst drawdown, the latest day and the share of up days", () => {
    const metrics = simulationMetrics(points(100, 110, 99, 99, 108.9));
    const returns = [0.1, -0.1, 0, 0.1];
    const mean = 0.025;
    const variance = returns.reduce((s, r) => s + (r - mean) ** 2, 0) / 3;
    expect(metrics.volatility).toBeCloseTo(Math.sqrt(variance) * Math.sqrt(252), 10);
    expect(metrics.maxDrawdown).toBeCloseTo(-0.1, 12);
    expect(metrics.latestDailyReturn).toBeCloseTo(0.1, 12);
    expect(metrics.positiveDayRatio).toBe(0.5);
    expect(metrics.totalReturn).toBeCloseTo(0.089, 12);
  });

  it("divides the variance of one return by one and shows nothing for one point", () => {
    expect(simulationMetrics(points(100, 105)).volatility).toBe(0);
    expect(simulationMetrics(points(100))).toEqual({
      totalReturn: 0,
      annualizedReturn: 0,
      volatility: 0,
      maxDrawdown: 0,
      latestDailyReturn: 0,
      positiveDayRatio: 0,
    });
    expect(simulationMetrics([])).toEqual(simulationMetrics(points(100)));
  });

  it("never reports a positive drawdown", () => {
    expect(simulationMetrics(points(100, 101, 102)).maxDrawdown).toBe(0);
  });
});

describe("periodReturnOfStrategy", () => {
  it("is the raw curve's ratio over the window's dates, or none when either is missing", () => {
    expect(periodReturnOfStrategy(UP_DOWN, "2026-01-02", "2026-01-06")).toBeCloseTo(-0.0102, 12);
    expect(periodReturnOfStrategy(UP_DOWN, "2026-01-03", "2026-01-06")).toBeNull();
    expect(periodReturnOfStrategy(UP_DOWN, "2026-01-02", "2026-01-07")).toBeNull();
    expect(periodReturnOfStrategy(undefined, "2026-01-02", "2026-01-06")).toBeNull();
  });
});

describe("window presets", () => {
  const dates = ["2023-03-31", "2025-02-28", "2025-03-03", "2025-12-30", "2026-01-30", "2026-03-31"];
  const daily = dates.map((date) => ({ date }));

  it("counts calendar months back from the end date", () => {
    const rows: Array<{ months: number | null; end: number; start: number }> = [
      // 31 March back one month is 3 March: 28 February is before it.
      { months: 1, end: 5, start: 5 },
      { months: 3, end: 5, start: 4 },
      { months: 13, end: 5, start: 2 },
      { months: 36, end: 5, start: 0 },
      { months: 60, end: 5, start: 0 },
      { months: null, end: 5, start: 0 },
      { months: 1, end: 3, start: 3 },
      { months: 12, end: 4, start: 1 },
    ];
    for (const row of rows) expect(presetStartIndex(daily, row.end, row.months), JSON.stringify(row)).toBe(row.start);
  });

  it("keeps the end at the last point", () => {
    expect(presetWindow(daily, "3m")).toEqual({ start: 4, end: 5, preset: "3m" });
    expect(presetWindow(daily, "all")).toEqual({ start: 0, end: 5, preset: "all" });
  });
});

describe("dragWindow", () => {
  const full = { start: 0, end: 19, preset: "all" as const };
  it("never lets the selection span fewer than eight steps", () => {
    const rows: Array<{ name: string; from: { start: number; end: number }; drag: Parameters<typeof dragWindow>[2]; to: [number, number] }> = [
      { name: "start handle", from: full, drag: { kind: "start", index: 5 }, to: [5, 19] },
      { name: "start past the end", from: { start: 0, end: 12 }, drag: { kind: "start", index: 10 }, to: [4, 12] },
      { name: "start beyond the last allowed", from: full, drag: { kind: "start", index: 18 }, to: [11, 19] },
      { name: "end handle", from: full, drag: { kind: "end", index: 12 }, to: [0, 12] },
      { name: "end before the start", from: { start: 6, end: 19 }, drag: { kind: "end", index: 7 }, to: [6, 14] },
      { name: "end below the span", from: full, drag: { kind: "end", index: 2 }, to: [0, 8] },
      { name: "move right", from: { start: 2, end: 10 }, drag: { kind: "move", by: 4 }, to: [6, 14] },
      { name: "move past the end", from: { start: 2, end: 10 }, drag: { kind: "move", by: 40 }, to: [11, 19] },
      { name: "move past the start", from: { start: 2, end: 10 }, drag: { kind: "move", by: -9 }, to: [0, 8] },
    ];
    for (const row of rows) {
      const next = dragWindow({ ...row.from, preset: "all" }, 20, row.drag);
      expect([next.start, next.end], row.name).toEqual(row.to);
      expect(next.preset, row.name).toBeNull();
    }
  });

  it("shrinks the minimum span for short curves", () => {
    expect(dragWindow({ start: 0, end: 3, preset: "all" }, 4, { kind: "end", index: 0 })).toEqual({ start: 0, end: 3, preset: null });
    expect(dragWindow({ start: 0, end: 1, preset: "all" }, 2, { kind: "start", index: 1 })).toEqual({ start: 0, end: 1, preset: null });
  });
});

describe("weights", () => {
  const catalog = ["a", "b", "c", "d"];

  it("start from the workspace, else 100, 60/40 or 50/30/20", () => {
    expect(initialWeights(catalog, [{ strategyId: "b", weightPercent: 35 }, { strategyId: "zz", weightPercent: 20 }, { strategyId: "c", weightPercent: 0 }])).toEqual({ b: 35 });
    expect(initialWeights(["a"], [])).toEqual({ a: 100 });
    expect(initialWeights(["a", "b"], [])).toEqual({ a: 60, b: 40 });
    expect(initialWeights(catalog, [{ strategyId: "zz", weightPercent: 20 }])).toEqual({ a: 50, b: 30, c: 20 });
    expect(initialWeights([], [])).toEqual({});
  });

  it("toggle a strategy on with what is left, between 10 and 25", () => {
    expect(toggleWeight({ a: 95 }, "b")).toEqual({ a: 95, b: 10 });
    expect(toggleWeight({}, "b")).toEqual({ b: 25 });
    expect(toggleWeight({ a: 80 }, "b")).toEqual({ a: 80, b: 20 });
    expect(toggleWeight({ a: 80, b: 20 }, "b")).toEqual({ a: 80, b: 0 });
  });

  it("spread equally to one decimal, the last taking the rest", () => {
    expect(equalWeights(catalog, { a: 10, b: 1, d: 5 })).toEqual({ a: 33.3, b: 33.3, d: 33.4 });
    expect(equalWeights(catalog, {})).toEqual({ a: 33.3, b: 33.3, c: 33.4 });
    expect(equalWeights(catalog, { a: 1, b: 1, c: 1, d: 1 })).toEqual({ a: 25, b: 25, c: 25, d: 25 });
    const seven = equalWeights(["1", "2", "3", "4", "5", "6", "7"], { 1: 1, 2: 1, 3: 1, 4: 1, 5: 1, 6: 1, 7: 1 });
    expect(Object.values(seven)).toEqual([14.2, 14.2, 14.2, 14.2, 14.2, 14.2, 14.8]);
  });

  it("read the weight field in whole steps, a non-number as 0", () => {
    const rows: Array<[string, number]> = [["", 0], ["abc", 0], ["12.6", 13], ["150", 100], ["-4", 0], ["40", 40]];
    for (const [text, value] of rows) expect(weightFromInput(text), text).toBe(value);
  });

  it("list the selected strategies in catalog order with cycling colours", () => {
    const ids = ["a", "b", "c", "d", "e", "f", "g", "h"];
    const weights = Object.fromEntries(ids.map((id) => [id, id === "b" ? 0 : 5]));
    expect(selectedStrategies(ids, weights)).toEqual([
      { strategyId: "a", colour: 0 },
      { strategyId: "c", colour: 1 },
      { strategyId: "d", colour: 2 },
      { strategyId: "e", colour: 3 },
      { strategyId: "f", colour: 4 },
      { strategyId: "g", colour: 5 },
      { strategyId: "h", colour: 0 },
    ]);
  });

  it("filter by name, category and market", () => {
    const list = [
      { name: "Momentum Rotation", category: "Trend", market: "US_ETF" },
      { name: "Dividend", category: "Income", market: "CN_ETF" },
    ];
    expect(filterStrategies(list, "trend").map((s) => s.name)).toEqual(["Momentum Rotation"]);
    expect(filterStrategies(list, "cn_").map((s) => s.name)).toEqual(["Dividend"]);
    expect(filterStrategies(list, "  ").length).toBe(2);
  });
});

describe("the broker a mix goes to", () => {
  const state = (ibkr: [boolean, boolean], longbridge: [boolean, boolean]): BrokerConnections => ({
    ibkr: { connected: ibkr[0], hasSnapshot: ibkr[1] },
    longbridge: { connected: longbridge[0], hasSnapshot: longbridge[1] },
  });

  it("is chosen among the connected ones, else the active one", () => {
    const rows: Array<{ name: string; c: BrokerConnections; active: "ibkr" | "longbridge"; choice: unknown; readiness: string; broker: string }> = [
      { name: "both connected", c: state([true, true], [true, false]), active: "longbridge", choice: { kind: "choose", brokers: ["ibkr", "longbridge"] }, readiness: "ready", broker: "longbridge" },
      { name: "one connected with its account", c: state([false, false], [true, true]), active: "ibkr", choice: { kind: "apply", broker: "longbridge" }, readiness: "ready", broker: "longbridge" },
      { name: "one connected, account loading", c: state([true, false], [false, false]), active: "longbridge", choice: { kind: "pending", broker: "ibkr" }, readiness: "account_loading", broker: "ibkr" },
      { name: "none connected", c: state([false, false], [false, false]), active: "longbridge", choice: { kind: "pending", broker: "longbridge" }, readiness: "broker_connection_required", broker: "longbridge" },
    ];
    for (const row of rows) {
      expect(chooseBroker(row.c, row.active), row.name).toEqual(row.choice);
      expect(applicationReadiness(true, row.c, row.active), row.name).toEqual({ readiness: row.readiness, broker: row.broker });
      expect(applicationReadiness(false, row.c, row.active).readiness, row.name).toBe("sign_in_required");
    }
  });
});
