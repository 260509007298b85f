// The execution intent: the page's durable record of one rebalance run at one broker account.
import type { BrokerType } from "../broker";
import type { AccountSnapshot, BrokerOpenOrder, BrokerPosition, ExecutionReceipt } from "../../types/core";

export type IntentStatus =
  | "planned"
  | "risk_checked"
  | "submitted"
  | "partially_filled"
  | "filled"
  | "cancel_requested"
  | "cancelled"
  | "failed"
  | "skipped"
  | "expired"
  | "reconciled";

// "unknown": settled without evidence once its day order could no longer be working; the broker
// alone can tell whether it filled.
export type ChildStatus = "planned" | "submitted" | "partially_filled" | "filled" | "cancelling" | "cancelled" | "rejected" | "failed" | "unknown";

export interface IntentChild {
  id: string;
  sequence: number;
  side: string;
  symbol: string;
  requestedQuantity: number;
  limitPrice: number;
  protectedNotional: number;
  // "market" or "limit" as planned; the broker's "MKT" or "LMT" once it reported the order.
  orderType: string;
  status: ChildStatus;
  filledQuantity: number;
  averageFillPrice: number;
  // A number at Interactive Brokers, digits at Longbridge.
  brokerOrderId?: number | string;
  submittedAt?: string;
  completedAt?: string;
  message?: string;
  executionSession?: string;
  route?: string;
  primaryExchange?: string;
  contractId?: number;
}

export interface IntentContribution {
  strategyId: string;
  strategyName: string;
  signalId: string;
  allocationPercent: number;
  targetMode: string;
  targetPositions: Array<{ symbol: string; weight: number; [key: string]: unknown }>;
  cashWeight: number;
}

export interface IntentTargetRow {
  symbol: string;
  side: string;
  currentQuantity: number;
  targetQuantity: number;
  expectedQuantity?: number;
  requestedQuantity: number;
  // Records written before the expected quantity existed.
  preservedQuantity?: number;
}

export interface IntentRiskSnapshot {
  maxSingleOrderNotional: number;
  minimumRebalanceNotional: number;
  limitPriceBandPercent: number;
  childOrderIntervalSeconds: number;
}

export interface ExecutionIntent {
  schemaVersion: number;
  id: string;
  strategyId: string;
  signalId: string;
  brokerType: BrokerType;
  executionSession: string;
  localAccountHash: string;
  scheduledAt?: string;
  status: IntentStatus;
  createdAt: string;
  updatedAt: string;
  startedAt: string;
  completedAt?: string;
  message?: string;
  brokerReceipt?: ExecutionReceipt;
  totalBuyNotional: number;
  totalSellNotional: number;
  estimatedPacingSeconds: number;
  strategyContributions: IntentContribution[];
  targetRows: IntentTargetRow[];
  riskSnapshot: IntentRiskSnapshot;
  children: IntentChild[];
}

// What the intent functions read of an account snapshot of either broker.
export type IntentSnapshot = Pick<AccountSnapshot, "brokerType" | "localAccountHash" | "fetchedAt" | "openOrdersUnknown"> & {
  openOrders: ReadonlyArray<Pick<BrokerOpenOrder, "symbol">>;
  positions: ReadonlyArray<Pick<BrokerPosition, "symbol" | "quantity">>;
};
