// The narrow shapes the pre-flight gates read. Field names are those of the account snapshot,
// the verified signal record, the rebalance plan, the kill switch and the local state, so these
// can be pointed at the shared types once they exist.

export type { BrokerType } from "../broker";
import type { BrokerType } from "../broker";
export type ExecutionSession = "pre_market" | "regular" | "after_hours" | "overnight";
export type ExecutionMode = "scheduled_automatic" | "read_only";

export interface GateQuote {
  symbol: string;
  price?: number | null;
  bid?: number | null;
  ask?: number | null;
  last?: number | null;
  marketDataType?: string | null;
  asOf?: string | null;
}

export interface GateAccount {
  brokerType?: BrokerType;
  accountEnvironment?: string | null;
  totalCashValue: number;
  positions: ReadonlyArray<{ symbol: string; quantity: number }>;
  openOrders: ReadonlyArray<{ symbol: string }>;
  openOrdersUnknown?: boolean;
  quotes: readonly GateQuote[];
  marketClock?: { isOpen: boolean; session?: string | null; sessionClose?: string | null } | null;
}

export interface GateAllocation {
  strategyId: string;
  allocationPercent: number;
  enabled: boolean;
  executionSession?: ExecutionSession;
}

export interface GateStrategy {
  id: string;
  executionAvailable: boolean;
}

export interface GateSignal {
  signalId: string;
  strategyId: string;
  expiresAt?: string | null;
  revoked?: boolean;
  allowedInstruments: readonly string[];
}

export interface GateKillSwitch {
  disabledStrategyIds: readonly string[];
  globalExecutionDisabled: boolean;
  minClientVersion: string;
  revokedSignalIds: readonly string[];
}

export interface GatePlan {
  intentId: string;
  rows: ReadonlyArray<{ symbol: string; side: "buy" | "sell" | "hold"; quantity: number; targetQuantity?: number }>;
  childOrders: ReadonlyArray<{ notional: number }>;
  totalBuyNotional: number;
  totalSellNotional: number;
  slicingIssue: { code: string; symbol?: string | null } | null;
}

export interface GateRiskLimits {
  maxAllocationPercent: number;
  maxSingleOrderNotional: number;
  childOrderIntervalSeconds: number;
}

export interface GateInput {
  now: number; // device time plus the service clock offset
  allocations: readonly GateAllocation[];
  executionAllocations?: readonly GateAllocation[];
  executionSession?: ExecutionSession;
  account: GateAccount | null;
  selectedStrategies: readonly GateStrategy[];
  signalsByStrategyId: Readonly<Record<string, GateSignal | undefined>>;
  // Taking-part strategies without a signal that count as holding cash for their share (they
  // never had a target and own nothing of the account).
  cashStrategyIds?: readonly string[];
  plan: GatePlan;
  // Symbols the run may sell down to zero outside the due strategies' allowlists: those of its
  // execution symbols that a kept earlier signal of one of them targeted, which the core requires.
  exitSymbols?: readonly string[];
  killSwitch: GateKillSwitch | null;
  existingIntentIds: readonly string[];
  unresolvedAccountBatch: boolean;
  authenticated: boolean;
  brokerConnected: boolean;
  riskLimits: GateRiskLimits;
  executionMode: ExecutionMode;
  extendedHoursEnabled: boolean;
  liveExecutionEnabled: boolean;
  clientVersion: string;
  // The signal's executability check: null, or the first failing rule's message. `held`: the
  // strategy is not due, so its signal may have ended.
  executabilityCheck: (signal: GateSignal, strategyId: string, now: number, held: boolean) => string | null;
}
