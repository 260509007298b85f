// The active broker's account: the snapshot polling loop (60 s, backing off while quotes are
// missing in an open session), the manual refresh, applying a snapshot (quote carry-over, the
// ledger's position check, symbol ownership), the quote recovery and its messages, and the
// reconciliation of open children that every new snapshot starts.
import { carryQuotes, missingQuotes } from "../api/brokers";
import type { BrokerType } from "../domain/broker";
import { reconcileByPositions } from "../domain/intents";
import { brokerLabel } from "../domain/scheduler/tick";
import type { VerifiedSignal } from "../domain/signals";
import { formatInstant } from "../domain/time";
import { keyed } from "../i18n/stored_text";
import { updateSymbolOwnership } from "../state/operations";
import type { AccountSnapshot } from "../types/core";
import type { AutomationContext } from "./context";
import { INITIAL_QUOTE_RECOVERY, firstReadDelayMs, nextQuoteRecovery, nextRefresh, recoveryKey, recoveryMessage, type QuoteRecoveryState } from "./quote_recovery";

export interface AccountView {
  // The active broker's snapshot, and every broker's.
  snapshot: AccountSnapshot | null;
  snapshots: Partial<Record<BrokerType, AccountSnapshot>>;
  quoteRecovery: QuoteRecoveryState;
  refreshingAccount: boolean;
}

// What the account poll reads of the other units, handed in by the composition.
export interface AccountPollInputs {
  // The workspace's signals, whose symbols the poll asks quotes for; a snapshot records the
  // adopted ones' ownership.
  adoptedSignals(): Readonly<Record<string, VerifiedSignal>>;
  latestSignals(): Readonly<Record<string, VerifiedSignal>>;
  connected(broker: BrokerType): boolean;
  // A connect or disconnect runs, or a run prepares or executes: the loop waits for it.
  connectionBusy(): boolean;
  runBusy(): boolean;
  // A failed read ends the broker's connection.
  readFailed(error: unknown, broker: BrokerType): Promise<void>;
  // Every new snapshot starts the reconciliation of the account's open children.
  reconcile(broker: BrokerType, snapshot: AccountSnapshot): Promise<void>;
}

export class AccountPoll {
  private snapshots: Partial<Record<BrokerType, AccountSnapshot>> = {};
  private quoteRecovery: QuoteRecoveryState = INITIAL_QUOTE_RECOVERY;
  private lastRecoveryKey = recoveryKey(INITIAL_QUOTE_RECOVERY);
  refreshingAccount = false;
  private pollTimer: unknown = null;
  private pollCounter = 0;
  // What the running poll loop was started for; a change restarts it.
  private pollKey = "";
  private reconcileKeys: Partial<Record<BrokerType, string>> = {};

  constructor(
    private readonly ctx: AutomationContext,
    private readonly inputs: AccountPollInputs,
  ) {}

  get view(): AccountView {
    return { snapshot: this.activeSnapshot, snapshots: { ...this.snapshots }, quoteRecovery: this.quoteRecovery, refreshingAccount: this.refreshingAccount };
  }

  get activeSnapshot(): AccountSnapshot | null {
    return this.snapshots[this.ctx.state.brokerType] ?? null;
  }

  snapshotOf(broker: BrokerType): AccountSnapshot | undefined {
    return this.snapshots[broker];
  }

  get recoveryAttempt(): number {
    return this.quoteRecovery.attempt;
  }

  // The active broker changed: its quote recovery starts over.
  brokerChanged(): void {
    this.resetRecovery();
    this.pollCounter = 0;
  }

  private resetRecovery(): void {
    this.quoteRecovery = INITIAL_QUOTE_RECOVERY;
    this.lastRecoveryKey = recoveryKey(INITIAL_QUOTE_RECOVERY);
  }

  // A snapshot of a broker that is not the active one: kept, with its quotes carried over.
  storeSnapshot(snapshot: AccountSnapshot): void {
    this.snapshots[snapshot.brokerType] = carryQuotes(this.snapshots[snapshot.brokerType], snapshot);
  }

  dropSnapshot(broker: BrokerType): void {
    delete this.snapshots[broker];
  }

  // The broker's connection ended: its snapshot goes, and the active broker's polling and quote
  // recovery stop.
  forget(broker: BrokerType): void {
    delete this.snapshots[broker];
    if (broker !== this.ctx.state.brokerType) return;
    this.resetRecovery();
    this.stopPolling();
  }

  // Target symbols of the workspace's signals and the positions inside their instruments.
  private pollSymbols(): string[] {
    const adopted = this.inputs.adoptedSignals();
    const latest = this.inputs.latestSignals();
    const held = this.ctx.brokerAllocations().map((a) => adopted[a.strategyId] ?? latest[a.strategyId]).filter((s): s is VerifiedSignal => !!s);
    return quoteSymbolsOf(held, this.activeSnapshot);
  }

  private pollBlocked(): boolean {
    const { inputs } = this;
    return !inputs.connected(this.ctx.state.brokerType) || inputs.connectionBusy() || this.refreshingAccount || inputs.runBusy();
  }

  stopPolling(): void {
    if (this.pollTimer !== null) this.ctx.host.clearTimeout(this.pollTimer);
    this.pollTimer = null;
    this.pollKey = "";
  }

  // The loop starts again (and so reads again) when the connection, the busy flags, the active
  // broker or the quote symbols change.
  restartPollingIfNeeded(): void {
    if (this.pollBlocked()) {
      if (this.pollTimer !== null || this.pollKey !== "") this.stopPolling();
      return;
    }
    const key = `${this.ctx.state.brokerType}|${this.pollSymbols().join(",")}`;
    if (key === this.pollKey) return;
    this.stopPolling();
    this.pollKey = key;
    this.pollTimer = this.ctx.host.setTimeout(() => void this.poll(), firstReadDelayMs(this.ctx.state.brokerType));
  }

  private async poll(): Promise<void> {
    const { ctx } = this;
    this.pollTimer = null;
    const broker = ctx.state.brokerType;
    const key = this.pollKey;
    const symbols = this.pollSymbols();
    const attempt = this.pollCounter + 1;
    let delay: number;
    try {
      const snapshot = await ctx.port(broker).readSnapshot(ctx.settings(), symbols);
      this.applyAccountSnapshot(snapshot, attempt);
      const next = nextRefresh(this.pollCounter, missingQuotes(snapshot, symbols).symbols.length > 0, snapshot.marketClock.session);
      this.pollCounter = next.attempts;
      delay = next.delayMs;
    } catch (error) {
      await this.inputs.readFailed(error, broker);
      return;
    }
    // A restart meanwhile owns the loop now.
    if (this.pollKey !== key || this.pollTimer !== null || this.pollBlocked()) return;
    this.pollTimer = ctx.host.setTimeout(() => void this.poll(), delay);
  }

  // The workspace's manual refresh of the account and its quotes.
  async refreshAccount(): Promise<void> {
    const { ctx } = this;
    const broker = ctx.state.brokerType;
    if (!this.inputs.connected(broker) || this.refreshingAccount) return;
    this.refreshingAccount = true;
    ctx.changed();
    try {
      const symbols = this.pollSymbols();
      const snapshot = await ctx.port(broker).readSnapshot(ctx.settings(), symbols);
      this.applyAccountSnapshot(snapshot, Math.max(1, this.quoteRecovery.attempt + 1));
      const missing = missingQuotes(snapshot, symbols);
      const label = brokerLabel(broker);
      if (missing.symbols.length === 0) await ctx.auditText(keyed.run("accountRefreshed", label), "info");
      else await ctx.auditText(keyed.run("accountRefreshedQuotesMissing", label, missing.symbols, missing.issues[0]?.message ?? ""), "warn");
    } catch (error) {
      await this.inputs.readFailed(error, broker);
    } finally {
      this.refreshingAccount = false;
      ctx.changed();
    }
  }

  applyAccountSnapshot(next: AccountSnapshot, attempt: number): void {
    const { ctx } = this;
    const broker: BrokerType = next.brokerType;
    const snapshot = carryQuotes(this.snapshots[broker], next);
    this.snapshots[broker] = snapshot;
    const adopted = this.inputs.adoptedSignals();
    void ctx.store.update((state) => {
      const intents = reconcileByPositions(state.intents, snapshot);
      const current = state.symbolOwnershipByBroker[broker] ?? [];
      const ownership = updateSymbolOwnership(snapshot, state.allocations, broker, current, adopted, formatInstant(ctx.host.now()));
      // A poll that changes neither the ledger nor the ownership writes nothing.
      if (intents === state.intents && ownership === current) return state;
      return { ...state, intents, symbolOwnershipByBroker: { ...state.symbolOwnershipByBroker, [broker]: ownership } };
    });
    if (broker === ctx.state.brokerType) this.updateQuoteRecovery(next, snapshot, attempt);
    void this.reconcileOpenChildren(broker);
    ctx.changed();
  }

  private updateQuoteRecovery(next: AccountSnapshot, snapshot: AccountSnapshot, attempt: number): void {
    const { ctx } = this;
    const broker = ctx.state.brokerType;
    const symbols = this.pollSymbols();
    // Judged on what the broker just answered, as the polling back-off is: a quote carried over
    // from an earlier read is kept for display, not counted as recovered.
    const missing = missingQuotes(next, symbols);
    this.quoteRecovery = nextQuoteRecovery(
      this.quoteRecovery,
      { quoteSymbols: symbols, missingSymbols: missing.symbols, issues: missing.issues, marketSession: snapshot.marketClock.session, fetchedAt: snapshot.fetchedAt },
      attempt,
      ctx.host.now(),
    );
    const message = recoveryMessage(this.lastRecoveryKey, this.quoteRecovery, broker, ctx.state.locale);
    this.lastRecoveryKey = recoveryKey(this.quoteRecovery);
    if (!message) return;
    const runLog = message.runLog;
    void ctx.appendRunLogs(
      runLog ? ctx.brokerAllocations().map((a) => ({ strategyId: a.strategyId, brokerType: broker, type: runLog.type, level: runLog.level, details: runLog.details })) : [],
    );
    void ctx.audit(message.audit.message, message.audit.level, message.audit.text);
  }

  // Runs whenever the snapshot or the set of children with their broker order ids changes.
  private async reconcileOpenChildren(broker: BrokerType): Promise<void> {
    const snapshot = this.snapshots[broker];
    if (!snapshot) return;
    const key = snapshot.fetchedAt + "|" + JSON.stringify(this.ctx.state.intents.map((i) => i.children.map((c) => [c.id, c.brokerOrderId ?? ""])));
    if (key === this.reconcileKeys[broker]) return;
    this.reconcileKeys[broker] = key;
    await this.inputs.reconcile(broker, snapshot);
  }
}

// Target symbols of the signals and the account's positions inside their allowed instruments.
export function quoteSymbolsOf(
  signals: ReadonlyArray<Pick<VerifiedSignal, "targetPositions" | "allowedInstruments">>,
  snapshot: { positions: ReadonlyArray<{ symbol: string }> } | null,
): string[] {
  const out = new Set<string>();
  const allowed = new Set<string>();
  for (const signal of signals) {
    for (const target of signal.targetPositions) out.add(target.symbol.toUpperCase());
    for (const symbol of signal.allowedInstruments) allowed.add(symbol.toUpperCase());
  }
  for (const position of snapshot?.positions ?? []) if (allowed.has(position.symbol.toUpperCase())) out.add(position.symbol.toUpperCase());
  return [...out].sort();
}
