// A small fixed workspace: three strategies at IBKR, an account with positions and quotes, three
// batches in the ledger and a set of gates. The component tests and the screenshot run share it.
import type { Gate } from "../../src/domain/gates/gates";
import type { ExecutionIntent, IntentChild } from "../../src/domain/intents";
import { DEFAULT_RISK_LIMITS, planRebalance } from "../../src/domain/planner";
import type { VerifiedSignal } from "../../src/domain/signals";
import type { Locale } from "../../src/i18n";
import type { Allocation } from "../../src/state/local_state";
import type { WorkspaceActions, WorkspaceModel, WorkspaceSnapshot } from "../../src/views/workspace/model";

// Wednesday 16 December 2026, 09:30 in New York.
export const FIXED_NOW = Date.parse("2026-12-16T14:30:00Z");

export function signal(strategyId: string, targets: Array<[string, number]>, cashWeight: number, extra: Partial<VerifiedSignal> = {}): VerifiedSignal {
  return {
    signalId: `sig_${strategyId}_20261215`,
    strategyId,
    signalVersion: 2,
    marketSessionDate: "2026-12-15",
    effectiveAt: "2026-12-15T21:05:00Z",
    expiresAt: "2026-12-17T21:00:00Z",
    market: "US",
    targetMode: targets.length === 0 ? "cash" : "positions",
    targetPositions: targets.map(([symbol, weight]) => ({ symbol, weight })),
    cashWeight,
    allowedInstruments: targets.map(([symbol]) => symbol),
    policyHash: "policy",
    payloadHash: "hash",
    signatureAlgorithm: "Ed25519",
    signatureKeyId: "vrl-prod-1",
    signatureVerified: true,
    signature: "sig",
    revoked: false,
    ...extra,
  };
}

export function allocation(strategyId: string, strategyName: string, percent: number, extra: Partial<Allocation> = {}): Allocation {
  return {
    strategyId,
    strategyName,
    brokerType: "ibkr",
    allocationPercent: percent,
    enabled: true,
    automationEnabled: true,
    existingPositionPolicy: "adopt",
    ownershipModelVersion: 2,
    executionSession: "regular",
    executionTiming: "fixed",
    paused: false,
    scheduledTime: "10:05",
    ...extra,
  };
}

export const ALLOCATIONS: Allocation[] = [
  allocation("us-momentum", "US Momentum Rotation", 40),
  allocation("dividend-core", "Dividend Core", 25, { scheduledTime: "15:55", executionTiming: "pre_close" }),
  allocation("tech-leaders", "Tech Leaders 科技龙头", 15, { paused: true, scheduledTime: "11:30" }),
];

export const ADOPTED: Record<string, VerifiedSignal> = {
  "us-momentum": signal("us-momentum", [["QQQ", 0.6], ["SPY", 0.3]], 0.1),
  "dividend-core": signal("dividend-core", [["SCHD", 0.5], ["VIG", 0.5]], 0),
};

export const SNAPSHOT: WorkspaceSnapshot = {
  brokerType: "ibkr",
  accountAlias: "U1234567",
  localAccountHash: "ibkr_0123456789abcdef01234567",
  accountEnvironment: "paper",
  currency: "USD",
  accountType: "INDIVIDUAL",
  netLiquidation: 250000,
  totalCashValue: 61250,
  availableCash: 60100,
  accruedCash: 12,
  grossPositionValue: 188750,
  buyingPower: 240400,
  initialMarginRequirement: 47000,
  maintenanceMarginRequirement: 42000,
  excessLiquidity: 208000,
  cushion: 0.83,
  dayTradesRemaining: "3",
  positions: [
    { symbol: "QQQ", quantity: 100, averageCost: 498.2 },
    { symbol: "SPY", quantity: 40, averageCost: 590.1 },
    { symbol: "SCHD", quantity: 500, averageCost: 27.4 },
    { symbol: "TSLA", quantity: 10, averageCost: 250, marketValue: 4210, marketValueAsOf: "2026-12-15T21:00:00Z" },
  ],
  openOrders: [{ orderId: 9001, symbol: "TSLA", side: "SELL", quantity: 5, limitPrice: 430, status: "Submitted" }],
  openOrdersUnknown: false,
  quotes: [
    { symbol: "QQQ", price: 520.5, last: 520.5, marketDataType: "DELAYED", route: "SMART", primaryExchange: "NASDAQ", contractId: 320227571, session: "regular", asOf: "2026-12-16T14:29:40Z" },
    { symbol: "SPY", price: 601.2, last: 601.2, marketDataType: "DELAYED", route: "SMART", primaryExchange: "ARCA", contractId: 756733, session: "regular", asOf: "2026-12-16T14:20:00Z" },
    { symbol: "SCHD", price: 28.1, last: 28.1, marketDataType: "DELAYED", route: "SMART", primaryExchange: "ARCA", contractId: 447034, session: "regular", asOf: "2026-12-16T14:29:50Z" },
    { symbol: "VIG", price: 201.3, last: 201.3, marketDataType: "DELAYED", route: "SMART", primaryExchange: "ARCA", contractId: 27684070, session: "regular", asOf: "2026-12-16T14:29:55Z" },
  ],
  quoteIssues: [],
  marketClock: {
    market: "US",
    isOpen: true,
    session: "regular",
    tradingDate: "2026-12-16",
    serverTime: "2026-12-16T14:30:00Z",
    sessionOpen: "2026-12-16T14:30:00Z",
    sessionClose: "2026-12-16T21:00:00Z",
    nextOpen: "2026-12-17T14:30:00Z",
    nextClose: "2026-12-16T21:00:00Z",
  },
  fetchedAt: "2026-12-16T14:29:58Z",
};

export function child(intentId: string, n: number, side: "buy" | "sell", symbol: string, extra: Partial<IntentChild>): IntentChild {
  return {
    id: `${intentId}:${side}:${symbol}:${n}`,
    sequence: n,
    side,
    symbol,
    requestedQuantity: 10,
    limitPrice: 0,
    protectedNotional: 5000,
    orderType: "market",
    status: "planned",
    filledQuantity: 0,
    averageFillPrice: 0,
    ...extra,
  };
}

function intent(id: string, status: ExecutionIntent["status"], children: IntentChild[], extra: Partial<ExecutionIntent> = {}): ExecutionIntent {
  return {
    schemaVersion: 4,
    id,
    strategyId: "us-momentum",
    signalId: "sig_us-momentum_20261215",
    brokerType: "ibkr",
    executionSession: "regular",
    localAccountHash: SNAPSHOT.localAccountHash,
    status,
    createdAt: "2026-12-15T15:05:00Z",
    updatedAt: "2026-12-15T15:07:00Z",
    startedAt: "2026-12-15T15:05:00Z",
    totalBuyNotional: 10400,
    totalSellNotional: 6000,
    estimatedPacingSeconds: 10,
    strategyContributions: [
      { strategyId: "us-momentum", strategyName: "US Momentum Rotation", signalId: "s1", allocationPercent: 40, targetMode: "positions", targetPositions: [], cashWeight: 0.1 },
    ],
    targetRows: [],
    riskSnapshot: { maxSingleOrderNotional: 15000, minimumRebalanceNotional: 500, limitPriceBandPercent: 0.3, childOrderIntervalSeconds: 5 },
    children,
    ...extra,
  };
}

export const INTENTS: ExecutionIntent[] = [
  intent("intent_a", "reconciled", [
    child("intent_a", 1, "sell", "SPY", { brokerOrderId: 101, status: "submitted", filledQuantity: 4, requestedQuantity: 10, route: "SMART", contractId: 756733 }),
    child("intent_a", 2, "buy", "QQQ", { brokerOrderId: 102, status: "filled", filledQuantity: 20, requestedQuantity: 20, averageFillPrice: 519.8, orderType: "MKT", route: "SMART" }),
  ]),
  intent(
    "intent_b",
    "failed",
    [
      child("intent_b", 1, "sell", "SCHD", { brokerOrderId: 201, status: "filled", filledQuantity: 100, requestedQuantity: 100, averageFillPrice: 28, route: "SMART" }),
      child("intent_b", 2, "buy", "VIG", { status: "planned", requestedQuantity: 12, orderType: "limit", limitPrice: 202 }),
    ],
    {
      id: "intent_b",
      startedAt: "2026-12-14T20:55:00Z",
      updatedAt: "2026-12-14T20:57:00Z",
      message: "Child order did not fill in time",
      strategyContributions: [
        { strategyId: "dividend-core", strategyName: "Dividend Core", signalId: "s2", allocationPercent: 25, targetMode: "positions", targetPositions: [], cashWeight: 0 },
        { strategyId: "us-momentum", strategyName: "US Momentum Rotation", signalId: "s1", allocationPercent: 40, targetMode: "positions", targetPositions: [], cashWeight: 0.1 },
      ],
    },
  ),
];

export const GATES: Gate[] = [
  { id: "auth", label: "Authenticated session", status: "pass", detail: "Signed in" },
  { id: "broker", label: "Broker connection", status: "fail", detail: "IBKR Gateway is not connected" },
  { id: "allocation", label: "Allocation limit", status: "fail", detail: "US Momentum Rotation allocation 40% exceeds the 30% limit" },
  { id: "quotes", label: "Fresh quotes", status: "fail", detail: "SPY quote is 600 seconds old" },
  { id: "cash", label: "Cash-only funding", status: "warn", detail: "Sell orders must fill and cash must be refreshed before any buy order is submitted" },
  { id: "signal", label: "Verified signal", status: "pass", detail: "All signals verified" },
] as Gate[];

export function fixtureModel(locale: Locale, change: Partial<WorkspaceModel> = {}): WorkspaceModel {
  const base: WorkspaceModel = {
    now: FIXED_NOW,
    locale,
    userId: "user_1",
    session: "signed_in",
    broker: "ibkr",
    connected: { ibkr: true, longbridge: false },
    snapshot: SNAPSHOT,
    allocations: ALLOCATIONS,
    catalog: [
      { strategyId: "us-momentum", name: "US Momentum Rotation", executionAvailable: true, accessSource: "platform_membership" },
      { strategyId: "dividend-core", name: "Dividend Core", executionAvailable: true, accessSource: "platform_membership" },
      { strategyId: "tech-leaders", name: "Tech Leaders 科技龙头", executionAvailable: true, accessSource: "strategy_access" },
      { strategyId: "global-macro", name: "Global Macro Balanced", executionAvailable: true, accessSource: "platform_membership" },
      { strategyId: "small-cap", name: "Small Cap Value", executionAvailable: false, accessSource: "public_research" },
    ],
    adoptedSignals: ADOPTED,
    latestSignals: {},
    signalIssues: { "tech-leaders": { status: 404, message: "No signal published" } },
    batchIssue: null,
    lastBoundaries: {},
    outcomes: [],
    intents: INTENTS,
    plan: null,
    gates: GATES,
    riskLimits: DEFAULT_RISK_LIMITS,
    quoteRecovery: null,
    busy: { reconnecting: false, refreshingAccount: false, refreshingSignals: false },
    runLogs: {
      "us-momentum": [
        { id: "l1", at: "2026-12-16T14:20:00Z", type: "signal_received", level: "info", text: locale === "en" ? "Signal received · QQQ 60% · SPY 30%" : "收到信号 · QQQ 60% · SPY 30%" },
        { id: "l2", at: "2026-12-15T15:07:00Z", type: "execution_completed", level: "success", text: locale === "en" ? "Execution completed" : "执行完成" },
        { id: "l3", at: "2026-12-14T16:00:00Z", type: "allocation_changed", level: "info", text: locale === "en" ? "Allocation 30% → 40%" : "资金比例 30% → 40%" },
      ],
    },
  };
  const model = { ...base, ...change };
  if (!("plan" in change) && model.snapshot) {
    model.plan = planRebalance({
      userId: "user_1",
      brokerType: "ibkr",
      snapshot: model.snapshot,
      signalsByStrategyId: model.adoptedSignals,
      allocations: model.allocations.filter((a) => model.adoptedSignals[a.strategyId]),
      riskLimits: model.riskLimits,
    });
  }
  return model;
}

// Actions that record what the view asked for.
export function recordingActions(): WorkspaceActions & { calls: Array<[string, ...unknown[]]> } {
  const calls: Array<[string, ...unknown[]]> = [];
  const record =
    (name: string, answer?: unknown) =>
    (...args: unknown[]) => {
      calls.push([name, ...args]);
      return answer as never;
    };
  return {
    calls,
    deployStrategy: record("deployStrategy"),
    setStrategyAllocation: record("setStrategyAllocation"),
    updateStrategySchedule: record("updateStrategySchedule", true),
    toggleStrategyPause: record("toggleStrategyPause"),
    removeStrategy: record("removeStrategy"),
    refreshSignals: record("refreshSignals"),
    refreshAccount: record("refreshAccount"),
    reconnectBroker: record("reconnectBroker"),
    loadResearch: record("loadResearch"),
    openBrokerSettings: record("openBrokerSettings"),
    openRiskSettings: record("openRiskSettings"),
  };
}
