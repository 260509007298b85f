// The native core's records as they cross the command boundary, field for field and in the core's
// order. Times are RFC 3339 text in UTC unless a field says otherwise.

export type TradingSession = "pre_market" | "regular" | "after_hours" | "overnight" | "closed";

export interface MarketClock {
  market: string;
  isOpen: boolean;
  session: TradingSession;
  tradingDate: string;
  serverTime: string;
  sessionOpen: string;
  sessionClose: string;
  nextOpen: string;
  nextClose: string;
}

export interface BrokerPosition {
  symbol: string;
  quantity: number;
  availableQuantity?: number | null;
  averageCost: number;
  marketPrice?: number | null;
  marketValue?: number | null;
  marketValueAsOf?: string | null;
  marketValueSource?: string | null;
}

export interface BrokerOpenOrder {
  orderId: number;
  symbol: string;
  side: string;
  quantity: number;
  limitPrice: number;
  status: string;
  orderRef: string;
}

export interface Quote {
  symbol: string;
  price: number;
  bid?: number | null;
  ask?: number | null;
  last?: number | null;
  marketDataType: string;
  route: string;
  primaryExchange: string;
  contractId: number;
  session: TradingSession;
  asOf: string;
}

export interface QuoteIssue {
  symbol: string;
  message: string;
}

// The 24 top-level keys both brokers' account snapshots carry, in the core's order, each broker
// with its own position, open-order and quote records.
export interface AccountSnapshotCore<Broker extends string, Position, OpenOrder, QuoteRecord> {
  brokerType: Broker;
  accountAlias: string;
  localAccountHash: string;
  // Longbridge leaves it out only for accounts it cannot tell; they count as live.
  accountEnvironment?: string;
  currency: string;
  accountType: string;
  netLiquidation: number;
  totalCashValue: number;
  availableCash: number;
  // Null where the broker gave no value: the page shows it as unknown, never as 0.
  accruedCash: number | null;
  grossPositionValue: number | null;
  buyingPower: number | null;
  initialMarginRequirement: number | null;
  maintenanceMarginRequirement: number | null;
  excessLiquidity: number | null;
  cushion: number | null;
  dayTradesRemaining: string;
  positions: Position[];
  openOrders: OpenOrder[];
  openOrdersUnknown: boolean;
  quotes: QuoteRecord[];
  quoteIssues: QuoteIssue[];
  marketClock: MarketClock;
  fetchedAt: string;
}

export interface IbkrSnapshot extends AccountSnapshotCore<"ibkr", BrokerPosition, BrokerOpenOrder, Quote> {
  // Always written for an Interactive Brokers account.
  accountEnvironment: string;
}

export interface LongbridgePosition {
  symbol: string;
  quantity: number;
  availableQuantity: number;
  averageCost: number;
}

export interface LongbridgeOpenOrder {
  orderId: string;
  symbol: string;
  side: string;
  quantity: number;
  limitPrice: number;
  status: string;
}

export interface LongbridgeQuote {
  symbol: string;
  price: number;
  last: number;
  marketDataType: "realtime";
  asOf: string;
}

export interface LongbridgeSnapshot extends AccountSnapshotCore<"longbridge", LongbridgePosition, LongbridgeOpenOrder, LongbridgeQuote> {}

export type AccountSnapshot = IbkrSnapshot | LongbridgeSnapshot;

export interface SignedStrategyExecutionInput {
  allocationPercent: number;
  executionSession: TradingSession;
  payload: string;
  payloadHash: string;
  signature: string;
  signatureAlgorithm: string;
  signatureKeyId: string;
}

export interface SignedExecutionAuthorizationInput {
  payload: string;
  payloadHash: string;
  signature: string;
  signatureAlgorithm: string;
  signatureKeyId: string;
}

export interface ExecutionTargetRequest {
  symbol: string;
  targetQuantity: number;
}

// The execution request of both brokers. The page writes its keys in this order.
export interface IbkrExecutionRequest {
  account: string | null;
  cashBufferPercent: number;
  clientId: number;
  driftPercent: number;
  executionSession: TradingSession;
  // The strategies due in this run. Only their signals must be in force and only they back an
  // order; every other strategy's signal, sent too, holds its part of the account and may have
  // expired as long as the run's authorizations cover it.
  executionStrategyIds: string[];
  executionSymbols: string[];
  signedAuthorizations: SignedExecutionAuthorizationInput[];
  fillTimeoutSeconds?: number | null;
  host: string;
  intentId: string;
  limitPriceBandPercent: number;
  localAccountHash: string;
  maxSingleOrderNotional: number;
  minimumRebalanceNotional: number;
  sessionSafetyBufferSeconds: number;
  childOrderIntervalSeconds: number;
  signedStrategies: SignedStrategyExecutionInput[];
  targets: ExecutionTargetRequest[];
  port: number;
  // Earlier signed signals of the run's due strategies, each as an envelope of five keys: the
  // evidence without which the core sells no symbol outside their allowlists, at most one for
  // each such symbol. Empty: no exits.
  exitSignals: SignedExecutionAuthorizationInput[];
}

export interface IbkrExecutionProgress {
  intentId: string;
  childId: string;
  sequence: number;
  orderId: number;
  symbol: string;
  side: string;
  requestedQuantity: number;
  filledQuantity: number;
  orderType: string;
  limitPrice: number;
  averageFillPrice: number;
  status: string;
  at: string;
  message?: string | null;
  executionSession: TradingSession;
  route: string;
  primaryExchange: string;
  contractId: number;
}

export interface BrokerOrderReceipt {
  childId: string;
  sequence: number;
  orderId: number;
  symbol: string;
  side: string;
  requestedQuantity: number;
  filledQuantity: number;
  orderType: string;
  limitPrice: number;
  averageFillPrice: number;
  status: string;
  submittedAt: string;
  completedAt: string;
  message?: string | null;
  executionSession: TradingSession;
  route: string;
  primaryExchange: string;
  contractId: number;
}

export interface IbkrExecutionReceipt {
  intentId: string;
  localAccountHash: string;
  accountEnvironment: string;
  status: "filled" | "failed";
  message: string;
  sellOrders: BrokerOrderReceipt[];
  buyOrders: BrokerOrderReceipt[];
  startedAt: string;
  completedAt: string;
  executionSession: TradingSession;
}

export interface LongbridgeExecutionProgress {
  intentId: string;
  childId: string;
  sequence: number;
  orderId: string;
  symbol: string;
  side: string;
  requestedQuantity: number;
  filledQuantity: number;
  orderType: string;
  limitPrice: number;
  averageFillPrice: number;
  status: string;
  at: string;
  message?: string | null;
  executionSession: TradingSession;
  route: string;
}

export interface LongbridgeOrderReceipt {
  childId: string;
  sequence: number;
  orderId: string;
  symbol: string;
  side: string;
  requestedQuantity: number;
  filledQuantity: number;
  orderType: string;
  limitPrice: number;
  averageFillPrice: number;
  status: string;
  submittedAt: string;
  completedAt: string;
  message?: string | null;
  executionSession: TradingSession;
  route: string;
}

export interface LongbridgeExecutionReceipt {
  intentId: string;
  localAccountHash: string;
  accountEnvironment: string;
  status: "filled" | "failed";
  message: string;
  sellOrders: LongbridgeOrderReceipt[];
  buyOrders: LongbridgeOrderReceipt[];
  startedAt: string;
  completedAt: string;
  executionSession: TradingSession;
}

export type ExecutionProgress = IbkrExecutionProgress | LongbridgeExecutionProgress;
export type ExecutionReceipt = IbkrExecutionReceipt | LongbridgeExecutionReceipt;
export type OrderReceipt = BrokerOrderReceipt | LongbridgeOrderReceipt;

export interface OrderReconciliationTarget {
  childId: string;
  orderId?: number | null;
  requestedQuantity: number;
}

export interface IbkrOrderReconciliationRequest {
  host: string;
  port: number;
  clientId: number;
  account: string | null;
  localAccountHash: string;
  orders: OrderReconciliationTarget[];
}

export interface LongbridgeOrderReconciliationTarget {
  childId: string;
  orderId?: string;
  requestedQuantity: number;
  // When the child's run began: the broker's orders of that trading date are the evidence.
  startedAt?: string;
}

export interface LongbridgeOrderReconciliationRequest {
  localAccountHash: string;
  orders: LongbridgeOrderReconciliationTarget[];
}

// "Unknown" and evidence "none" when the broker knows no such order.
export interface BrokerOrderReconciliation {
  childId: string;
  orderId?: number | null;
  status: string;
  filledQuantity: number;
  averageFillPrice: number;
  // The broker's own completion text, not necessarily RFC 3339.
  completedAt?: string | null;
  evidence: string;
}

export interface LongbridgeOrderReconciliation {
  childId: string;
  orderId?: string | null;
  status: string;
  filledQuantity: number;
  averageFillPrice: number;
  completedAt?: string | null;
  // "history_unreadable": the child's trading date holds more orders than the core can read in
  // full; no evidence either way.
  evidence: "order_detail" | "none" | "history_unreadable";
}

export type OrderReconciliation = BrokerOrderReconciliation | LongbridgeOrderReconciliation;

export interface ExecutionAuditSnapshot {
  schemaVersion: number;
  writtenAt: string;
  allocationCount: number;
  enabledAllocationCount: number;
  automationEnabledCount: number;
  pendingIntentCount: number;
  activeSignalCount: number;
  brokerHost: string;
  brokerPort: number;
}

export interface ManagedGatewayConfig {
  gatewayPath: string;
  mode: "paper" | "live";
  enabled: boolean;
  desiredRunning: boolean;
  credentialsSaved: boolean;
  acceptPaperNotice: boolean;
}

export interface ManagedGatewayStatus {
  phase: string;
  mode: string;
  port: number;
  readonlyVerified: boolean;
  apiSessionReady: boolean;
  checkedAt: number;
  accountSuffix: string | null;
}

export interface ManagedGatewayView {
  config: ManagedGatewayConfig;
  status: ManagedGatewayStatus;
  detectedPaths: string[];
}

export interface ManagedGatewayCredentials {
  username: string;
  password: string;
  totp: string;
}

export interface NativeScheduleTick {
  emittedAt: string;
  sequence: number;
}
