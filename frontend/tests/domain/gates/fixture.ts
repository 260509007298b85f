// A healthy regular-session run of one strategy buying SPY, and small builders that change it per
// case. The gate tests share it.
import { type GateId, evaluateGates } from "../../../src/domain/gates/gates";
import type { GateAccount, GateInput, GatePlan, GateQuote, GateSignal } from "../../../src/domain/gates/inputs";

export const NOW = Date.parse("2025-03-10T15:00:00Z");
export const ago = (seconds: number) => new Date(NOW - seconds * 1000).toISOString();

export const quote = (symbol: string, extra: Partial<GateQuote> = {}): GateQuote => ({
  symbol, price: 500, bid: 499.9, ask: 500.1, last: 500, marketDataType: "realtime", asOf: ago(10), ...extra,
});
export const account = (extra: Partial<GateAccount> = {}): GateAccount => ({
  brokerType: "ibkr",
  accountEnvironment: "paper",
  totalCashValue: 20_000,
  positions: [],
  openOrders: [],
  openOrdersUnknown: false,
  quotes: [quote("SPY")],
  marketClock: { isOpen: true, session: "regular", sessionClose: "2025-03-10T20:00:00Z" },
  ...extra,
});
export const signal = (extra: Partial<GateSignal> = {}): GateSignal => ({
  signalId: "sig-1", strategyId: "alpha", expiresAt: "2025-03-10T20:00:00Z", revoked: false, allowedInstruments: ["SPY", "QQQ"], ...extra,
});
export const plan = (extra: Partial<GatePlan> = {}): GatePlan => ({
  intentId: "intent_0a1b2c3d",
  rows: [{ symbol: "SPY", side: "buy", quantity: 20 }],
  childOrders: [{ notional: 10_030 }],
  totalBuyNotional: 10_030,
  totalSellNotional: 0,
  slicingIssue: null,
  ...extra,
});
export function input(extra: Partial<GateInput> = {}): GateInput {
  return {
    now: NOW,
    allocations: [{ strategyId: "alpha", allocationPercent: 50, enabled: true, executionSession: "regular" }],
    account: account(),
    selectedStrategies: [{ id: "alpha", executionAvailable: true }],
    signalsByStrategyId: { alpha: signal() },
    plan: plan(),
    killSwitch: { disabledStrategyIds: [], globalExecutionDisabled: false, minClientVersion: "0.2.0", revokedSignalIds: [] },
    existingIntentIds: [],
    unresolvedAccountBatch: false,
    authenticated: true,
    brokerConnected: true,
    riskLimits: { maxAllocationPercent: 100, maxSingleOrderNotional: 15_000, childOrderIntervalSeconds: 5 },
    executionMode: "scheduled_automatic",
    extendedHoursEnabled: true,
    liveExecutionEnabled: true,
    clientVersion: "0.2.45",
    executabilityCheck: () => null,
    ...extra,
  };
}

export const gate = (i: GateInput, id: GateId) => evaluateGates(i).gates.find((g) => g.id === id)!;
