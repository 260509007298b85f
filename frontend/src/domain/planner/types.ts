// The rebalance plan and what it is made from.
import type { BrokerType } from "../broker";

export interface RiskLimits {
  maxAllocationPercent: number;
  maxSingleOrderNotional: number;
  minimumRebalanceNotional: number;
  cashBufferPercent: number;
  driftPercent: number;
  limitPriceBandPercent: number;
  childOrderIntervalSeconds: number;
}

export const DEFAULT_RISK_LIMITS: Readonly<RiskLimits> = Object.freeze({
  maxAllocationPercent: 100,
  maxSingleOrderNotional: 15000,
  minimumRebalanceNotional: 500,
  cashBufferPercent: 2,
  driftPercent: 1,
  limitPriceBandPercent: 0.3,
  childOrderIntervalSeconds: 5,
});

// The fields of a stored allocation the planner reads.
export interface PlanAllocation {
  strategyId: string;
  strategyName: string;
  allocationPercent: number;
  enabled: boolean;
}

// What the planner reads of either broker's snapshot.
export interface PlanSnapshot {
  localAccountHash: string;
  netLiquidation: number;
  positions: ReadonlyArray<{ symbol: string; quantity: number }>;
  quotes: ReadonlyArray<{ symbol: string; price: number; marketDataType: string }>;
  marketClock: { session: string };
}

// What the planner reads of a verified signal.
export interface PlanSignal {
  signalId: string;
  targetPositions: ReadonlyArray<{ symbol: string; weight: number }>;
  allowedInstruments: readonly string[];
}

export type Side = "buy" | "sell" | "hold";
export type OrderType = "market" | "limit";
export type RowReason = "missing_quote" | "within_drift" | "below_minimum_rebalance_notional" | "rebalance" | "whole_share_rounding";

export interface StrategyContribution {
  strategyId: string;
  strategyName: string;
  allocationPercent: number;
  targetWeight: number;
  targetNotional: number;
}

export interface PlanRow {
  symbol: string;
  side: Side;
  quantity: number;
  quote: number;
  currentQuantity: number;
  currentNotional: number;
  targetQuantity: number;
  targetNotional: number;
  notional: number;
  suppressedNotional?: number;
  limitPrice: number;
  orderType: OrderType;
  reason: RowReason;
  strategyContributions: StrategyContribution[];
}

export interface PlanChildOrder {
  id: string;
  sequence: number;
  symbol: string;
  side: "buy" | "sell";
  quantity: number;
  limitPrice: number;
  notional: number;
  orderType: OrderType;
}

export type SlicingIssueCode = "single_share_above_limit" | "non_integer_order_quantity";

export interface SlicingIssue {
  code: SlicingIssueCode;
  symbol: string;
}

export interface RebalancePlan {
  intentId: string;
  allocationId: string;
  virtualCapital: number;
  deployableCapital: number;
  totalBuyNotional: number;
  totalSellNotional: number;
  rows: PlanRow[];
  childOrders: PlanChildOrder[];
  estimatedPacingSeconds: number;
  slicingIssue: SlicingIssue | null;
  scheduledAt?: string;
}

export interface PlanInput {
  userId: string;
  brokerType: BrokerType;
  snapshot: PlanSnapshot | null;
  signalsByStrategyId: Readonly<Record<string, PlanSignal | undefined>>;
  allocations: readonly PlanAllocation[];
  executionSymbols?: readonly string[] | null;
  riskLimits: RiskLimits;
  scheduledAt?: string | null;
  // Taking-part strategies without a signal that count as holding cash for their share.
  cashStrategyIds?: readonly string[];
}
