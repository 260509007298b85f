// The active broker's account: the snapshot polling loop (60 s, backing off while quotes are
// missing in an open session, and quiet in the 30 s before a due instant), the manual refresh,
// the scheduled run's read, applying a snapshot (quote carry-over, the ledger's position check,
// symbol ownership), the quote recovery and its messages, and the reconciliation of open
// children that every new snapshot starts.
import { carryQuotes, connectionOf, missingQuotes, quoteSymbols } from "../api/brokers";
import type { BrokerType } from "../domain/broker";
import { reconcileByPositions, type ExecutionIntent } from "../domain/intents";
import { RUN_DEFAULT_TIME, nextBoundary, readScheduledTime, takesPartInAutomation } from "../domain/scheduler/schedule";
import { brokerLabel, effectiveAllocations } from "../domain/scheduler/tick";
import { forgetSoldExits, heldSymbols, type VerifiedSignal } from "../domain/signals";
import { formatInstant } from "../domain/time";
import { keyed } from "../i18n/stored_text";
import { updateSymbolOwnership } from "../state/operations";
import type { AccountSnapshot } from "../types/core";
import type { AutomationContext } from "./context";
import { INITIAL_QUOTE_RECOVERY, firstReadDelayMs, nextQuoteRecovery, nextRefresh, recoveryKey, recoveryMessage, type QuoteRecoveryState } from "./quote_recovery";

// No poll starts this long before a due instant of the active broker: the run's own read at the
// instant would queue behind it on the broker's chain and wait the gateway's hold twice.
const POLL_QUIET_BEFORE_RUN_MS = 30_000;

// A read of the account this unit has sent and not yet had answered.
interface RunningRead {
  broker: BrokerType;
  connection: string;
  symbols: ReadonlySet<string>;
  // The page's clock (device time plus the service offset) when it was sent.
  sentAt: number;
  read: Promise<AccountSnapshot>;
}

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
  // Per broker, the snapshot's fetch time and the ledger the last reconciliation was started for.
  private reconciled: Partial<Record<BrokerType, { fetchedAt: string; intents: readonly ExecutionIntent[] }>> = {};
  private running: RunningRead | null = null;
  private lastApplied: AccountSnapshot | null = null;
  private symbolsMade: {
    allocations: unknown;
    brokerType: BrokerType;
    adopted: unknown;
    latest: unknown;
    snapshot: AccountSnapshot | null;
    symbols: readonly string[];
  } | null = null;
  private dueInstant: { allocations: unknown; brokerType: BrokerType; latest: unknown; after: number; instant: number } | null = null;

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

  // Target symbols of the workspace's signals and the positions inside their instruments. Kept
  // while the allocations, the broker, the signals and the snapshot are the same objects: a read
  // asks for them several times, and every change of the page asks again.
  private pollSymbols(): readonly string[] {
    const adopted = this.inputs.adoptedSignals();
    const latest = this.inputs.latestSignals();
    const { allocations, brokerType } = this.ctx.state;
    const snapshot = this.activeSnapshot;
    const kept = this.symbolsMade;
    if (kept && kept.allocations === allocations && kept.brokerType === brokerType && kept.adopted === adopted && kept.latest === latest && kept.snapshot === snapshot) return kept.symbols;
    const held = this.ctx.brokerAllocations().map((a) => adopted[a.strategyId] ?? latest[a.strategyId]).filter((s): s is VerifiedSignal => !!s);
    const symbols = quoteSymbolsOf(held, snapshot);
    this.symbolsMade = { allocations, brokerType, adopted, latest, snapshot, symbols };
    return symbols;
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
    this.armPoll(firstReadDelayMs(this.ctx.state.brokerType));
  }

  private armPoll(delayMs: number): void {
    const wait = this.pollDelay(delayMs);
    this.pollTimer = this.ctx.host.setTimeout(() => void this.poll(), wait);
    // A quote retry moved to the instant: the banner counts down to the read that will be made.
    if (wait !== delayMs && this.quoteRecovery.nextRetryAt !== undefined) {
      this.quoteRecovery = { ...this.quoteRecovery, nextRetryAt: this.ctx.host.now() + wait };
      this.ctx.changed();
    }
  }

  // The wait for a poll due in `delayMs`, moved to the instant when it would start in the quiet
  // stretch before a due instant of the active broker.
  private pollDelay(delayMs: number): number {
    const start = this.ctx.now() + delayMs;
    const instant = this.nextDueInstant(start);
    return instant - start <= POLL_QUIET_BEFORE_RUN_MS ? delayMs + (instant - start) : delayMs;
  }

  // The first scheduled instant after `after` of an allocation of the active broker that takes
  // part in automation (Infinity when none does): the instants a run may start at. Kept while the
  // allocations, the broker and the latest signals are the same objects: for any time from the
  // one it was found after up to itself it is still the first (New York calendar arithmetic at
  // every poll would cost more than the poll's own work).
  private nextDueInstant(after: number): number {
    const { ctx } = this;
    const { allocations, brokerType } = ctx.state;
    const latest = this.inputs.latestSignals();
    const held = this.dueInstant;
    if (held && held.allocations === allocations && held.brokerType === brokerType && held.latest === latest && after >= held.after && after < held.instant) return held.instant;
    let next = Infinity;
    for (const allocation of effectiveAllocations(allocations, brokerType, latest, after)) {
      const time = allocation.scheduledTime ?? RUN_DEFAULT_TIME;
      if (!takesPartInAutomation(allocation) || readScheduledTime(time) === null) continue;
      next = Math.min(next, Date.parse(nextBoundary(time, after, allocation.executionSession).scheduledAt));
    }
    this.dueInstant = { allocations, brokerType, latest, after, instant: next };
    return next;
  }

  private async poll(): Promise<void> {
    const { ctx } = this;
    this.pollTimer = null;
    // A timer that fires inside the quiet stretch (the schedule changed since it was armed, or the
    // timer fired late) waits for the instant.
    const wait = this.pollDelay(0);
    if (wait > 0) {
      this.armPoll(wait);
      return;
    }
    const broker = ctx.state.brokerType;
    const key = this.pollKey;
    const symbols = this.pollSymbols();
    const attempt = this.pollCounter + 1;
    let delay: number;
    try {
      const snapshot = await this.read(broker, symbols);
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
    this.armPoll(delay);
  }

  // A read of the active broker's account that a scheduled run may take the answer of.
  private read(broker: BrokerType, symbols: readonly string[]): Promise<AccountSnapshot> {
    const { ctx } = this;
    const settings = ctx.settings();
    const read = ctx.port(broker).readSnapshot(settings, symbols);
    const running: RunningRead = { broker, connection: JSON.stringify(connectionOf(settings)), symbols: new Set(quoteSymbols(symbols)), sentAt: ctx.now(), read };
    this.running = running;
    const done = () => {
      if (this.running === running) this.running = null;
    };
    read.then(done, done);
    return read;
  }

  // The scheduled run's read of the account for its symbols. A read of this unit still running
  // for the same broker, connection and at least these symbols that was sent at or after the
  // run's instant answers the run too: the run would otherwise queue behind it and then read
  // again, and the account it plans on is as it stood after the instant either way (the core
  // reads its own before any order). A read sent before the instant is waited for and the
  // account read anew. `applied`: the read's sender has applied this answer already, so one read
  // counts once in the quote recovery.
  async readForRun(broker: BrokerType, symbols: readonly string[], instant: number): Promise<{ snapshot: AccountSnapshot; applied: boolean }> {
    const running = this.running;
    const wanted = quoteSymbols(symbols);
    if (
      running !== null &&
      running.broker === broker &&
      running.sentAt >= instant &&
      running.connection === JSON.stringify(connectionOf(this.ctx.settings())) &&
      wanted.every((symbol) => running.symbols.has(symbol))
    ) {
      const snapshot = await running.read;
      return { snapshot, applied: this.lastApplied === snapshot };
    }
    return { snapshot: await this.ctx.port(broker).readSnapshot(this.ctx.settings(), symbols), applied: false };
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
      const snapshot = await this.read(broker, symbols);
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
    this.lastApplied = next;
    const snapshot = carryQuotes(this.snapshots[broker], next);
    this.snapshots[broker] = snapshot;
    const adopted = this.inputs.adoptedSignals();
    void ctx.store.update((state) => {
      const intents = reconcileByPositions(state.intents, snapshot);
      const current = state.symbolOwnershipByBroker[broker] ?? [];
      const ownership = updateSymbolOwnership(snapshot, state.allocations, broker, current, adopted, formatInstant(ctx.host.now()));
      // A symbol a strategy sold to zero is its own no more, before anyone can buy it by hand.
      const evidence = state.exitEvidenceByBroker[broker] ?? {};
      const owned = forgetSoldExits(evidence, state.activeSignalsByBroker[broker] ?? {}, heldSymbols(snapshot.positions));
      const sameOwned = owned === evidence;
      // A poll that changes neither the ledger nor the ownership writes nothing.
      if (intents === state.intents && ownership === current && sameOwned) return state;
      return {
        ...state,
        intents,
        symbolOwnershipByBroker: { ...state.symbolOwnershipByBroker, [broker]: ownership },
        ...(sameOwned ? {} : { exitEvidenceByBroker: { ...state.exitEvidenceByBroker, [broker]: owned } }),
      };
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
    const intents = this.ctx.state.intents;
    const last = this.reconciled[broker];
    // A new read has a new fetch time, so the ledger's children are compared only when the same
    // snapshot comes again.
    if (last && last.fetchedAt === snapshot.fetchedAt && (last.intents === intents || childOrderIds(last.intents) === childOrderIds(intents))) return;
    this.reconciled[broker] = { fetchedAt: snapshot.fetchedAt, intents };
    await this.inputs.reconcile(broker, snapshot);
  }
}

// The ledger's children with their broker order ids, as one text.
function childOrderIds(intents: readonly ExecutionIntent[]): string {
  return JSON.stringify(intents.map((i) => i.children.map((c) => [c.id, c.brokerOrderId ?? ""])));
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
