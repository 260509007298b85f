// A fixed-weight portfolio of published equity curves: the portfolio is rebalanced to its target
// weights every day and whatever is not allocated earns nothing.

export interface WeightedAllocation {
  strategyId: string;
  weightPercent: number;
}

export interface SimulationPoint {
  date: string;
  equityValue: number;
  // Fractions: 0.01 is 1 %.
  dailyReturn: number;
  drawdownValue: number;
}

export type SimulationStatus = "empty" | "overweight" | "missing_series" | "insufficient_history" | "ready";

export interface PortfolioSimulation {
  status: SimulationStatus;
  totalWeightPercent: number;
  missingStrategyIds: string[];
  points?: SimulationPoint[];
  startDate?: string;
  endDate?: string;
  cashWeightPercent?: number;
}

export interface SimulationMetrics {
  totalReturn: number;
  annualizedReturn: number;
  volatility: number;
  maxDrawdown: number;
  latestDailyReturn: number;
  positiveDayRatio: number;
}

// Weights may overshoot 100 by rounding noise of the inputs, never by a real share.
export const WEIGHT_SLACK = 0.00000001;
export const TRADING_DAYS_PER_YEAR = 252;

const DATE_PATTERN = /^\d{4}-\d{2}-\d{2}$/;

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object";
}

// The usable points of a published curve, by date; a later point of the same date wins. The
// count is of usable points, before repeated dates collapse.
export function seriesValues(series: unknown): { count: number; values: Map<string, number> } {
  const values = new Map<string, number>();
  if (!Array.isArray(series)) return { count: 0, values };
  const usable: Array<{ date: string; value: number; at: number }> = [];
  series.forEach((point, at) => {
    if (!isObject(point)) return;
    const { date, equityValue } = point;
    if (typeof date !== "string" || !DATE_PATTERN.test(date)) return;
    if (typeof equityValue !== "number" || !Number.isFinite(equityValue) || equityValue <= 0) return;
    usable.push({ date, value: equityValue, at });
  });
  usable.sort((a, b) => (a.date < b.date ? -1 : a.date > b.date ? 1 : a.at - b.at));
  for (const point of usable) values.set(point.date, point.value);
  return { count: usable.length, values };
}

export function simulatePortfolio(
  allocations: readonly WeightedAllocation[],
  seriesByStrategyId: Readonly<Record<string, unknown>>,
): PortfolioSimulation {
  const kept = allocations.filter((a) => Number.isFinite(a.weightPercent) && a.weightPercent > 0);
  const total = kept.reduce((sum, a) => sum + a.weightPercent, 0);
  if (kept.length === 0) return { status: "empty", totalWeightPercent: 0, missingStrategyIds: [] };
  if (total > 100 + WEIGHT_SLACK) return { status: "overweight", totalWeightPercent: total, missingStrategyIds: [] };

  const curves = kept.map((a) => {
    const raw = Object.hasOwn(seriesByStrategyId, a.strategyId) ? seriesByStrategyId[a.strategyId] : undefined;
    return { ...a, ...seriesValues(raw) };
  });
  const missing = curves.filter((c) => c.count < 2).map((c) => c.strategyId);
  if (missing.length > 0) return { status: "missing_series", totalWeightPercent: total, missingStrategyIds: missing };

  const dates = [...curves[0]!.values.keys()].filter((date) => curves.every((c) => c.values.has(date))).sort();
  if (dates.length < 2) {
    return { status: "insufficient_history", totalWeightPercent: total, missingStrategyIds: curves.map((c) => c.strategyId) };
  }

  let equity = 100;
  let peak = 100;
  const points: SimulationPoint[] = [{ date: dates[0]!, equityValue: 100, dailyReturn: 0, drawdownValue: 0 }];
  for (let i = 1; i < dates.length; i++) {
    const day = dates[i]!;
    const previous = dates[i - 1]!;
    let r = 0;
    for (const c of curves) r += (c.weightPercent / 100) * (c.values.get(day)! / c.values.get(previous)! - 1);
    equity *= 1 + r;
    peak = Math.max(peak, equity);
    points.push({ date: day, equityValue: equity, dailyReturn: r, drawdownValue: equity / peak - 1 });
  }
  return {
    status: "ready",
    totalWeightPercent: total,
    missingStrategyIds: [],
    points,
    startDate: dates[0]!,
    endDate: dates[dates.length - 1]!,
    cashWeightPercent: Math.max(0, 100 - total),
  };
}

function clamp(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, value));
}

// The points between two indices, rebased to 100 at the first, with drawdowns from the
// window's own running peak.
export function windowPoints(points: readonly SimulationPoint[], startIndex: number, endIndex: number): SimulationPoint[] {
  const n = points.length;
  if (n === 0) return [];
  const end = Math.max(0, clamp(Math.round(endIndex), 1, n - 1));
  const start = clamp(Math.round(startIndex), 0, Math.max(end - 1, 0));
  const slice = points.slice(start, end + 1);
  const base = slice[0]!.equityValue;
  let peak = 100;
  return slice.map((point, i) => {
    const equityValue = (point.equityValue / base) * 100;
    peak = Math.max(peak, equityValue);
    return { date: point.date, equityValue, dailyReturn: i === 0 ? 0 : point.dailyReturn, drawdownValue: equityValue / peak - 1 };
  });
}

const NO_METRICS: SimulationMetrics = {
  totalReturn: 0,
  annualizedReturn: 0,
  volatility: 0,
  maxDrawdown: 0,
  latestDailyReturn: 0,
  positiveDayRatio: 0,
};

export function simulationMetrics(points: readonly SimulationPoint[]): SimulationMetrics {
  if (points.length < 2) return { ...NO_METRICS };
  const returns = points.slice(1).map((p) => p.dailyReturn);
  const m = returns.length;
  const mean = returns.reduce((sum, r) => sum + r, 0) / m;
  const variance = returns.reduce((sum, r) => sum + (r - mean) ** 2, 0) / Math.max(m - 1, 1);
  const totalReturn = points[points.length - 1]!.equityValue / points[0]!.equityValue - 1;
  return {
    totalReturn,
    annualizedReturn: (1 + totalReturn) ** (TRADING_DAYS_PER_YEAR / m) - 1,
    volatility: Math.sqrt(variance) * Math.sqrt(TRADING_DAYS_PER_YEAR),
    maxDrawdown: Math.min(0, ...points.map((p) => p.drawdownValue)),
    latestDailyReturn: returns[m - 1]!,
    positiveDayRatio: returns.filter((r) => r > 0).length / m,
  };
}

// One strategy's own return over the window's dates; null when it has no value at either date.
export function periodReturnOfStrategy(series: unknown, startDate: string, endDate: string): number | null {
  const { values } = seriesValues(series);
  const first = values.get(startDate);
  const last = values.get(endDate);
  if (first === undefined || last === undefined) return null;
  return last / first - 1;
}
