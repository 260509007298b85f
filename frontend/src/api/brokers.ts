// The two broker adapters: one set of operations over the native broker commands, with the
// connection defaults, the call chains that keep broker work from overlapping, progress
// forwarding, and the one execution request both brokers take.
import type {
  BrokerOrderReconciliation,
  IbkrExecutionProgress,
  IbkrExecutionReceipt,
  IbkrExecutionRequest,
  IbkrSnapshot,
  LongbridgeExecutionProgress,
  LongbridgeExecutionReceipt,
  LongbridgeOrderReconciliation,
  LongbridgeSnapshot,
  SignedExecutionAuthorizationInput,
  SignedStrategyExecutionInput,
  TradingSession,
} from "../types/core";
import { channel, errorText } from "./bridge";
import { call, type CommandResult } from "./commands";

export const DEFAULT_HOST = "127.0.0.1";
export const DEFAULT_PORT = 4002;
export const DEFAULT_CLIENT_ID = 92;
// The request's timings are the ones the gates judge the session window with.
import { FILL_TIMEOUT_SECONDS, SESSION_SAFETY_BUFFER_SECONDS } from "../domain/gates/pacing";
import { connectionStep } from "../domain/connection_step";
import type { ConnectionStep } from "../i18n/connection";
export { FILL_TIMEOUT_SECONDS, SESSION_SAFETY_BUFFER_SECONDS };

export interface ConnectionSettings {
  host?: string | null;
  port?: number | null;
  clientId?: number | null;
  account?: string | null;
}

export interface Connection {
  host: string;
  port: number;
  clientId: number;
  account: string | null;
}

export function connectionOf(settings: ConnectionSettings | null | undefined): Connection {
  const host = typeof settings?.host === "string" ? settings.host.trim() : "";
  const account = typeof settings?.account === "string" ? settings.account.trim() : "";
  return {
    host: host === "" ? DEFAULT_HOST : host,
    port: typeof settings?.port === "number" ? settings.port : DEFAULT_PORT,
    clientId: typeof settings?.clientId === "number" ? settings.clientId : DEFAULT_CLIENT_ID,
    account: account === "" ? null : account,
  };
}

// Trimmed, upper-cased, non-empty and unique, in first-seen order.
export function quoteSymbols(symbols: readonly unknown[]): string[] {
  const out: string[] = [];
  for (const symbol of symbols) {
    const normal = typeof symbol === "string" ? symbol.trim().toUpperCase() : "";
    if (normal !== "" && !out.includes(normal)) out.push(normal);
  }
  return out;
}

// Calls appended here run one at a time in call order; a failed call never blocks the next.
export class OperationChain {
  private tail: Promise<unknown> = Promise.resolve();
  run<T>(operation: () => Promise<T>): Promise<T> {
    const result = this.tail.then(operation, operation);
    this.tail = result.catch(() => undefined);
    return result;
  }
}

// ---- execution request --------------------------------------------------------------------

export interface RequestAllocation {
  strategyId: string;
  allocationPercent: number;
  enabled: boolean;
  executionSession?: TradingSession;
}

// What the request needs of a verified signal; its payload text is rebuilt by `signalPayload`.
export interface RequestSignal {
  payloadHash: string;
  signature: string;
  signatureAlgorithm: string;
  signatureKeyId: string;
}

export interface RequestRiskLimits {
  cashBufferPercent: number;
  driftPercent: number;
  limitPriceBandPercent: number;
  maxSingleOrderNotional: number;
  minimumRebalanceNotional: number;
  childOrderIntervalSeconds: number;
}

export interface RequestPlan {
  intentId: string;
  rows: ReadonlyArray<{ symbol: string; quote: number; targetQuantity: number }>;
}

export interface RunInput<S extends RequestSignal, P> {
  allocations: readonly RequestAllocation[];
  authorizations: readonly SignedExecutionAuthorizationInput[];
  executionStrategyIds: readonly string[];
  executionSymbols: readonly string[];
  settings: ConnectionSettings;
  snapshot: { localAccountHash: string };
  executionSession: TradingSession;
  plan: RequestPlan;
  riskLimits: RequestRiskLimits;
  signalsByStrategyId: Readonly<Record<string, S | undefined>>;
  // Taking-part strategies that hold cash for their share: the core is given no signal for them.
  cashStrategyIds?: readonly string[];
  // The earlier signals that prove the run's exits (symbols outside the signed allowlists).
  exitSignals?: readonly SignedExecutionAuthorizationInput[];
  onProgress: (progress: P) => void;
}

export function missingSignalText(strategyId: string): string {
  return `Missing signed signal for ${strategyId}`;
}

// The request both brokers' execute commands take, keys in the order the core lists them.
export function executionRequest<S extends RequestSignal>(
  input: Omit<RunInput<S, never>, "onProgress">,
  signalPayload: (signal: S) => string,
): IbkrExecutionRequest {
  const connection = connectionOf(input.settings);
  const cash = new Set(input.cashStrategyIds ?? []);
  const signedStrategies: SignedStrategyExecutionInput[] = input.allocations
    .filter((allocation) => allocation.enabled && allocation.allocationPercent > 0)
    .filter((allocation) => input.signalsByStrategyId[allocation.strategyId] !== undefined || !cash.has(allocation.strategyId))
    .map((allocation) => {
      const signal = input.signalsByStrategyId[allocation.strategyId];
      if (!signal) throw new Error(missingSignalText(allocation.strategyId));
      return {
        allocationPercent: allocation.allocationPercent,
        executionSession: allocation.executionSession ?? "regular",
        payload: signalPayload(signal),
        payloadHash: signal.payloadHash,
        signature: signal.signature,
        signatureAlgorithm: signal.signatureAlgorithm,
        signatureKeyId: signal.signatureKeyId,
      };
    });
  const limits = input.riskLimits;
  const envelope = (a: SignedExecutionAuthorizationInput): SignedExecutionAuthorizationInput => ({
    payload: a.payload,
    payloadHash: a.payloadHash,
    signature: a.signature,
    signatureAlgorithm: a.signatureAlgorithm,
    signatureKeyId: a.signatureKeyId,
  });
  return {
    account: connection.account,
    cashBufferPercent: limits.cashBufferPercent,
    clientId: connection.clientId,
    driftPercent: limits.driftPercent,
    executionSession: input.executionSession,
    executionStrategyIds: [...input.executionStrategyIds],
    executionSymbols: [...input.executionSymbols],
    signedAuthorizations: input.authorizations.map(envelope),
    fillTimeoutSeconds: FILL_TIMEOUT_SECONDS,
    host: connection.host,
    intentId: input.plan.intentId,
    limitPriceBandPercent: limits.limitPriceBandPercent,
    localAccountHash: input.snapshot.localAccountHash,
    maxSingleOrderNotional: limits.maxSingleOrderNotional,
    minimumRebalanceNotional: limits.minimumRebalanceNotional,
    sessionSafetyBufferSeconds: SESSION_SAFETY_BUFFER_SECONDS,
    childOrderIntervalSeconds: limits.childOrderIntervalSeconds,
    signedStrategies,
    targets: input.plan.rows.filter((row) => row.quote > 0).map((row) => ({ symbol: row.symbol, targetQuantity: row.targetQuantity })),
    port: connection.port,
    exitSignals: (input.exitSignals ?? []).map(envelope),
  };
}

// ---- adapters -----------------------------------------------------------------------------

// What each broker's commands answer, read off the command map, so a record renamed in
// types/core.ts breaks every user of the adapters at compile time.
export interface BrokerRecords {
  ibkr: {
    snapshot: CommandResult<"ibkr_read_snapshot">;
    progress: IbkrExecutionProgress;
    receipt: CommandResult<"ibkr_execute_plan">;
    reconciliation: CommandResult<"ibkr_reconcile_orders">[number];
  };
  longbridge: {
    snapshot: CommandResult<"longbridge_read_snapshot">;
    progress: LongbridgeExecutionProgress;
    receipt: CommandResult<"longbridge_execute_plan">;
    reconciliation: CommandResult<"longbridge_reconcile_orders">[number];
  };
}

// One broker's operations, as both adapters offer them.
export interface BrokerPort<B extends keyof BrokerRecords, S extends RequestSignal> {
  readonly type: B;
  connect(settings: ConnectionSettings, symbols: readonly string[]): Promise<ConnectResult<BrokerRecords[B]["snapshot"]>>;
  disconnect(): Promise<void>;
  readSnapshot(settings: ConnectionSettings, symbols: readonly string[]): Promise<BrokerRecords[B]["snapshot"]>;
  executePlan(input: RunInput<S, BrokerRecords[B]["progress"]>): Promise<BrokerRecords[B]["receipt"]>;
  reconcileOrders(settings: ConnectionSettings, localAccountHash: string, orders: readonly ReconcileTarget[]): Promise<Array<BrokerRecords[B]["reconciliation"]>>;
  forgetAuthorization?(): Promise<void>;
}

export interface ConnectResult<T> {
  connected: boolean;
  snapshot: T | null;
  message: string;
  // A failed connection: the step that failed and the core's text.
  failure?: { step: ConnectionStep; error: string };
}

// A child to reconcile, with the broker order id as the intent holds it.
export interface ReconcileTarget {
  childId: string;
  orderId?: number | string | null;
  requestedQuantity: number;
  startedAt?: string;
}

function hasOrderId(orderId: ReconcileTarget["orderId"]): orderId is number | string {
  return orderId !== undefined && orderId !== null && orderId !== "";
}

export class IbkrAdapter<S extends RequestSignal> implements BrokerPort<"ibkr", S> {
  readonly type = "ibkr";
  readonly label = "IBKR Gateway/TWS";
  snapshot: IbkrSnapshot | null = null;
  private readonly chain = new OperationChain();
  private readonly signalPayload: (signal: S) => string;
  // The snapshot read at the end of the chain that has not started yet, with its arguments.
  private waitingRead: { args: string; read: Promise<IbkrSnapshot> } | null = null;

  constructor(signalPayload: (signal: S) => string) {
    this.signalPayload = signalPayload;
  }

  // Any other command queued after a waiting read makes a later read queue anew behind it.
  private queue<T>(operation: () => Promise<T>): Promise<T> {
    this.waitingRead = null;
    return this.chain.run(operation);
  }

  async connect(settings: ConnectionSettings, symbols: readonly string[]): Promise<ConnectResult<IbkrSnapshot>> {
    try {
      const snapshot = await this.readSnapshot(settings, symbols);
      return { connected: true, snapshot, message: `Connected to ${snapshot.accountAlias}` };
    } catch (error) {
      this.snapshot = null;
      const text = errorText(error);
      return { connected: false, snapshot: null, message: `IBKR Gateway read failed: ${text}`, failure: { step: connectionStep("ibkr", text), error: text } };
    }
  }

  async disconnect(): Promise<void> {
    this.snapshot = null;
  }

  // A read asked for while the same read waits, not started, at the end of the chain takes that
  // read's answer: it starts after both calls with nothing before it that the second would not
  // have waited for, so it is as fresh as a second read would be, and the account is not read
  // twice in a row (a scheduled run's read no longer waits behind a poll's).
  readSnapshot(settings: ConnectionSettings, symbols: readonly string[]): Promise<IbkrSnapshot> {
    const connection = connectionOf(settings);
    const args = {
      account: connection.account,
      clientId: connection.clientId,
      host: connection.host,
      port: connection.port,
      quoteSymbols: quoteSymbols(symbols),
    };
    const key = JSON.stringify(args);
    if (this.waitingRead?.args === key) return this.waitingRead.read;
    const read = this.queue(async () => {
      if (this.waitingRead === waiting) this.waitingRead = null;
      const snapshot = await call("ibkr_read_snapshot", args);
      this.snapshot = snapshot;
      return snapshot;
    });
    const waiting = { args: key, read };
    this.waitingRead = waiting;
    return read;
  }

  async executePlan(input: RunInput<S, IbkrExecutionProgress>): Promise<IbkrExecutionReceipt> {
    // Built before the chain, so a missing signal fails the run before any command is sent.
    const request = executionRequest(input, this.signalPayload);
    return this.queue(() => call("ibkr_execute_plan", { onProgress: channel(input.onProgress), request }));
  }

  async reconcileOrders(
    settings: ConnectionSettings,
    localAccountHash: string,
    orders: readonly ReconcileTarget[],
  ): Promise<BrokerOrderReconciliation[]> {
    if (orders.length === 0) return [];
    const connection = connectionOf(settings);
    const request = {
      account: connection.account,
      clientId: connection.clientId,
      host: connection.host,
      localAccountHash,
      orders: orders.map((order) => ({
        childId: order.childId,
        ...(hasOrderId(order.orderId) ? { orderId: Number(order.orderId) } : {}),
        requestedQuantity: order.requestedQuantity,
      })),
      port: connection.port,
    };
    return this.queue(() => call("ibkr_reconcile_orders", { request }));
  }
}

export class LongbridgeAdapter<S extends RequestSignal> implements BrokerPort<"longbridge", S> {
  readonly type = "longbridge";
  readonly label = "Longbridge";
  snapshot: LongbridgeSnapshot | null = null;
  // Executions and reconciliations only: the core serialises its other Longbridge commands.
  private readonly chain = new OperationChain();
  private readonly signalPayload: (signal: S) => string;

  constructor(signalPayload: (signal: S) => string) {
    this.signalPayload = signalPayload;
  }

  async connect(_settings: ConnectionSettings, symbols: readonly string[]): Promise<ConnectResult<LongbridgeSnapshot>> {
    try {
      const snapshot = await call("longbridge_connect", { quoteSymbols: quoteSymbols(symbols) });
      this.snapshot = snapshot;
      return { connected: true, snapshot, message: `Connected to ${snapshot.accountAlias} (trading enabled)` };
    } catch (error) {
      this.snapshot = null;
      // The command authorizes and then reads the account; an account read that fails after a
      // good authorization is not an OAuth failure.
      const text = errorText(error);
      const step = connectionStep("longbridge", text);
      return { connected: false, snapshot: null, message: `${step === "authorization" ? "Longbridge OAuth failed" : "Longbridge account read failed"}: ${text}`, failure: { step, error: text } };
    }
  }

  async disconnect(): Promise<void> {
    this.snapshot = null;
    await call("longbridge_disconnect");
  }

  async forgetAuthorization(): Promise<void> {
    this.snapshot = null;
    await call("longbridge_forget_authorization");
  }

  async readSnapshot(_settings: ConnectionSettings, symbols: readonly string[]): Promise<LongbridgeSnapshot> {
    const snapshot = await call("longbridge_read_snapshot", { quoteSymbols: quoteSymbols(symbols) });
    this.snapshot = snapshot;
    return snapshot;
  }

  async executePlan(input: RunInput<S, LongbridgeExecutionProgress>): Promise<LongbridgeExecutionReceipt> {
    const request = executionRequest(input, this.signalPayload);
    return this.chain.run(() => call("longbridge_execute_plan", { onProgress: channel(input.onProgress), request }));
  }

  async reconcileOrders(
    _settings: ConnectionSettings,
    localAccountHash: string,
    orders: readonly ReconcileTarget[],
  ): Promise<LongbridgeOrderReconciliation[]> {
    if (orders.length === 0) return [];
    const request = {
      localAccountHash,
      orders: orders.map((order) => ({
        childId: order.childId,
        ...(hasOrderId(order.orderId) ? { orderId: String(order.orderId) } : {}),
        requestedQuantity: order.requestedQuantity,
        ...(order.startedAt !== undefined ? { startedAt: order.startedAt } : {}),
      })),
    };
    return this.chain.run(() => call("longbridge_reconcile_orders", { request }));
  }
}

// ---- snapshot refresh ---------------------------------------------------------------------

// What the refresh rules read of either broker's snapshot.
type QuotedSnapshot = Pick<IbkrSnapshot | LongbridgeSnapshot, "localAccountHash" | "quoteIssues"> & {
  quotes: ReadonlyArray<Pick<IbkrSnapshot["quotes"][number] | LongbridgeSnapshot["quotes"][number], "symbol" | "price">>;
};

// The asked-for symbols without a usable quote, with the issues the snapshot gave for them.
export function missingQuotes(
  snapshot: QuotedSnapshot,
  symbols: readonly string[],
): { symbols: string[]; issues: Array<{ symbol: string; message: string }> } {
  const asked = quoteSymbols(symbols).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const priced = new Set(
    snapshot.quotes.filter((q) => typeof q.price === "number" && Number.isFinite(q.price) && q.price > 0).map((q) => q.symbol.toUpperCase()),
  );
  const missing = asked.filter((symbol) => !priced.has(symbol));
  const issues = snapshot.quoteIssues.filter((issue) => missing.includes(issue.symbol.toUpperCase()));
  return { symbols: missing, issues };
}

// Quotes of the same account survive a snapshot that lacks them; the new quote wins.
export function carryQuotes<T extends QuotedSnapshot>(held: T | null | undefined, next: T): T {
  if (!held || held.localAccountHash !== next.localAccountHash) return next;
  const bySymbol = new Map<string, T["quotes"][number]>();
  for (const quote of held.quotes) bySymbol.set(quote.symbol.toUpperCase(), quote);
  for (const quote of next.quotes) bySymbol.set(quote.symbol.toUpperCase(), quote);
  const quotes = [...bySymbol.entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)).map(([, quote]) => quote);
  return { ...next, quotes };
}
