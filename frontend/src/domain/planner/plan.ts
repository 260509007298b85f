// The rebalance plan: a pure function of the allocations, their verified signals, an account
// snapshot and the risk limits. The core sizes the orders again from its own snapshot; this plan
// decides whether a run starts, what the user sees and which symbols the request names.
import { codeUnitCompare, localeCompare, normalSymbol } from "../text";
import { allocationKey, intentId, symbolScope, takingPart } from "./intent_id";
import type {
  OrderType,
  PlanChildOrder,
  PlanInput,
  PlanRow,
  PlanSignal,
  RebalancePlan,
  RiskLimits,
  SlicingIssue,
  StrategyContribution,
} from "./types";

const SHARE_TOLERANCE = 0.000001;
const MARKET_RESERVE_PERCENT = 3;
const MINIMUM_MARGIN = 0.01;

// The nearest whole number when within the tolerance of it, else cut toward zero.
function wholeShares(quantity: number): number {
  const nearest = Math.round(quantity);
  return Math.abs(quantity - nearest) <= SHARE_TOLERANCE ? nearest : Math.trunc(quantity);
}

// In double precision and in this order, so the page shows the prices the core will size with.
export function protectivePrice(price: number, orderType: OrderType, side: "buy" | "sell", bandPercent: number): number {
  if (orderType === "market") return Math.ceil(price * (1 + MARKET_RESERVE_PERCENT / 100) * 100) / 100;
  const factor = side === "buy" ? 1 + bandPercent / 100 : 1 - bandPercent / 100;
  return Math.round(price * factor * 100) / 100;
}

function emptyPlan(base: Omit<RebalancePlan, "rows" | "childOrders" | "totalBuyNotional" | "totalSellNotional" | "estimatedPacingSeconds" | "slicingIssue">): RebalancePlan {
  return { ...base, totalBuyNotional: 0, totalSellNotional: 0, rows: [], childOrders: [], estimatedPacingSeconds: 0, slicingIssue: null };
}

function planRow(
  symbol: string,
  input: PlanInput,
  held: number,
  quote: { price: number; marketDataType: string } | undefined,
  targetNotional: number,
  contributions: StrategyContribution[],
): PlanRow {
  const limits = input.riskLimits;
  const price = quote && Number.isFinite(quote.price) ? quote.price : 0;
  const orderType: OrderType =
    input.brokerType === "ibkr" && input.snapshot!.marketClock.session === "regular" && quote?.marketDataType === "delayed"
      ? "market"
      : "limit";
  const current = Math.max(0, held);
  const targetQuantity = price > 0 ? Math.floor(targetNotional / price) : 0;
  const difference = targetNotional - current * price;
  const band = (targetNotional * limits.driftPercent) / 100;
  const row: PlanRow = {
    symbol,
    side: "hold",
    quantity: 0,
    quote: price,
    currentQuantity: current,
    currentNotional: current * price,
    targetQuantity,
    targetNotional,
    notional: 0,
    limitPrice: 0,
    orderType,
    reason: "missing_quote",
    strategyContributions: contributions,
  };
  if (price <= 0) return row;
  if (Math.abs(difference) < band) return { ...row, limitPrice: price, reason: "within_drift" };
  const delta = wholeShares(targetQuantity - current);
  const side = delta > 0 ? "buy" : "sell";
  const quantity = Math.abs(delta);
  const limitPrice = protectivePrice(price, orderType, side, limits.limitPriceBandPercent);
  const fullExit = side === "sell" && targetQuantity === 0;
  if (quantity > 0 && !fullExit && quantity * price + MINIMUM_MARGIN < limits.minimumRebalanceNotional) {
    return { ...row, limitPrice, reason: "below_minimum_rebalance_notional", suppressedNotional: quantity * price };
  }
  if (quantity === 0) return { ...row, limitPrice, reason: "whole_share_rounding" };
  const notional = quantity * (orderType === "market" ? limitPrice : price);
  return { ...row, side, quantity, limitPrice, notional, reason: "rebalance" };
}

function sliceChildren(
  rows: readonly PlanRow[],
  intent: string,
  limits: RiskLimits,
): { childOrders: PlanChildOrder[]; slicingIssue: SlicingIssue | null } {
  const trading = rows.filter((r) => r.side !== "hold" && r.quantity > 0);
  const bySymbol = (a: PlanRow, b: PlanRow) => localeCompare(a.symbol, b.symbol);
  const ordered = [...trading.filter((r) => r.side === "sell").sort(bySymbol), ...trading.filter((r) => r.side === "buy").sort(bySymbol)];
  const childOrders: PlanChildOrder[] = [];
  let sequence = 0;
  for (const row of ordered) {
    if (!Number.isInteger(row.quantity)) {
      return { childOrders: [], slicingIssue: { code: "non_integer_order_quantity", symbol: row.symbol } };
    }
    const largest = Math.floor(limits.maxSingleOrderNotional / row.limitPrice);
    if (!Number.isFinite(largest) || largest < 1) {
      return { childOrders: [], slicingIssue: { code: "single_share_above_limit", symbol: row.symbol } };
    }
    const side = row.side as "buy" | "sell";
    for (let left = row.quantity, n = 1; left > 0; n++) {
      const quantity = Math.min(largest, left);
      left -= quantity;
      childOrders.push({
        id: `${intent}:${side}:${row.symbol}:${n}`,
        sequence: ++sequence,
        symbol: row.symbol,
        side,
        quantity,
        limitPrice: row.limitPrice,
        notional: quantity * row.limitPrice,
        orderType: row.orderType,
      });
    }
  }
  return { childOrders, slicingIssue: null };
}

// What a strategy that holds cash for its share targets: nothing.
const CASH_TARGET: PlanSignal = { signalId: "cash", targetPositions: [], allowedInstruments: [] };

export function planRebalance(input: PlanInput): RebalancePlan {
  const limits = input.riskLimits;
  const taking = takingPart(input.allocations);
  const scope = symbolScope(input.executionSymbols);
  const snapshot = input.snapshot;
  const id = intentId({
    userId: input.userId,
    brokerType: input.brokerType,
    localAccountHash: snapshot?.localAccountHash ?? null,
    taking,
    signalsByStrategyId: input.signalsByStrategyId,
    scope,
    cashBufferPercent: limits.cashBufferPercent,
    scheduledAt: input.scheduledAt,
  });
  const percentTotal = taking.reduce((sum, a) => sum + a.allocationPercent, 0);
  const virtualCapital = snapshot ? (snapshot.netLiquidation * percentTotal) / 100 : 0;
  const base = {
    intentId: id,
    allocationId: allocationKey(taking, limits.cashBufferPercent),
    virtualCapital,
    deployableCapital: virtualCapital * (1 - limits.cashBufferPercent / 100),
    ...(input.scheduledAt !== undefined && input.scheduledAt !== null ? { scheduledAt: input.scheduledAt } : {}),
  };
  const cash = new Set(input.cashStrategyIds ?? []);
  const signals = taking.map((a) => input.signalsByStrategyId[a.strategyId] ?? (cash.has(a.strategyId) ? CASH_TARGET : undefined));
  if (!snapshot || taking.length === 0 || signals.some((s) => !s)) return emptyPlan(base);

  const inScope = scope ? new Set(scope) : null;
  const universe = inScope ?? new Set((signals as PlanSignal[]).flatMap((s) => s.allowedInstruments));
  const targetNotional = new Map<string, number>();
  const contributions = new Map<string, StrategyContribution[]>();
  taking.forEach((allocation, i) => {
    const capital = ((snapshot.netLiquidation * allocation.allocationPercent) / 100) * (1 - limits.cashBufferPercent / 100);
    for (const target of signals[i]!.targetPositions) {
      if (inScope && !inScope.has(target.symbol)) continue;
      const notional = capital * target.weight;
      targetNotional.set(target.symbol, (targetNotional.get(target.symbol) ?? 0) + notional);
      const list = contributions.get(target.symbol) ?? [];
      list.push({
        strategyId: allocation.strategyId,
        strategyName: allocation.strategyName,
        allocationPercent: allocation.allocationPercent,
        targetWeight: target.weight,
        targetNotional: notional,
      });
      contributions.set(target.symbol, list);
    }
  });

  const held = new Map<string, number>();
  for (const position of snapshot.positions) held.set(position.symbol, (held.get(position.symbol) ?? 0) + position.quantity);
  const quotes = new Map<string, { price: number; marketDataType: string }>();
  for (const quote of snapshot.quotes) if (!quotes.has(quote.symbol)) quotes.set(quote.symbol, quote);

  const symbols = new Set(targetNotional.keys());
  for (const [symbol, quantity] of held) if (quantity > 0 && universe.has(symbol)) symbols.add(symbol);
  const rows = [...symbols]
    .sort(codeUnitCompare)
    .map((symbol) =>
      planRow(symbol, input, held.get(symbol) ?? 0, quotes.get(symbol), targetNotional.get(symbol) ?? 0, contributions.get(symbol) ?? []),
    );

  const total = (side: "buy" | "sell") => rows.filter((r) => r.side === side).reduce((sum, r) => sum + r.quantity * r.limitPrice, 0);
  const { childOrders, slicingIssue } = sliceChildren(rows, id, limits);
  return {
    ...base,
    totalBuyNotional: total("buy"),
    totalSellNotional: total("sell"),
    rows,
    childOrders,
    estimatedPacingSeconds: Math.max(0, childOrders.length - 1) * limits.childOrderIntervalSeconds,
    slicingIssue,
  };
}

// The holding a row leads to.
export function expectedQuantity(row: Pick<PlanRow, "side" | "quantity" | "currentQuantity">): number {
  if (row.side === "buy") return row.currentQuantity + row.quantity;
  if (row.side === "sell") return Math.max(0, row.currentQuantity - row.quantity);
  return row.currentQuantity;
}

export function slicingIssueText(issue: SlicingIssue): string {
  const symbol = issue.symbol || "An instrument";
  return issue.code === "single_share_above_limit"
    ? `${symbol} costs more than the single-order limit`
    : `${symbol} order quantity is not a whole number; automatic execution stopped`;
}

// The workspace preview plans with each allocation's active signal, else its latest one.
export function previewSignals<S>(
  allocations: readonly { strategyId: string; allocationPercent: number; enabled: boolean }[],
  activeSignals: Readonly<Record<string, S | undefined>>,
  latestSignals: Readonly<Record<string, S | undefined>>,
): { signalsByStrategyId: Record<string, S>; latestOnlyStrategyIds: string[] } {
  const signalsByStrategyId: Record<string, S> = {};
  const latestOnlyStrategyIds: string[] = [];
  for (const allocation of allocations.filter((a) => a.enabled && a.allocationPercent > 0)
    .sort((a, b) => localeCompare(a.strategyId, b.strategyId))) {
    const active = activeSignals[allocation.strategyId];
    const latest = latestSignals[allocation.strategyId];
    if (active) signalsByStrategyId[allocation.strategyId] = active;
    else if (latest) {
      signalsByStrategyId[allocation.strategyId] = latest;
      latestOnlyStrategyIds.push(allocation.strategyId);
    }
  }
  return { signalsByStrategyId, latestOnlyStrategyIds };
}

// Every target symbol of both the adopted and the refreshed signal of each due strategy.
export function runExecutionSymbols(
  dueStrategyIds: readonly string[],
  adoptedSignals: Readonly<Record<string, { targetPositions: ReadonlyArray<{ symbol: string }> } | undefined>>,
  refreshedSignals: Readonly<Record<string, { targetPositions: ReadonlyArray<{ symbol: string }> } | undefined>>,
): string[] {
  const symbols = new Set<string>();
  for (const id of dueStrategyIds) {
    for (const signal of [adoptedSignals[id], refreshedSignals[id]]) {
      for (const target of signal?.targetPositions ?? []) {
        const symbol = normalSymbol(target.symbol);
        if (symbol) symbols.add(symbol);
      }
    }
  }
  return [...symbols].sort(localeCompare);
}
