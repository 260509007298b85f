// The page's automation, composed of units that each own one job, its timers and its slice of the
// view: the broker connections, the account polling, the signals, the automatic runs and the
// desktop. No unit knows another: each is handed, here, the functions and state it reads of the
// others, as the inputs declared beside it. Views read the composed view and call the actions
// here; the store's and the session's changes reach every unit through `onChange`.
import type { BrokerType } from "../domain/broker";
import type { RefreshPurpose } from "../domain/scheduler/refresh";
import type { VerifiedSignal } from "../domain/signals";
import type { AccountSnapshot } from "../types/core";
import { AccountPoll, type AccountView } from "./account_poll";
import { Connections, type ConnectionsView, type ManagedGatewayChange } from "./connections";
import { AutomationContext, type AutomationOptions } from "./context";
import { Desktop, type DesktopView } from "./desktop";
import type { RefreshAllocation, RefreshOutcome } from "./refresh";
import { Runs, type RunsView } from "./runs";
import { Signals, type SignalsView } from "./signals";

export { MANAGED_GATEWAY_POLL_MS, type ManagedGatewayChange } from "./connections";
export { SCHEDULER_TICK_MS } from "./runs";
export { quoteSymbolsOf } from "./account_poll";
export type { AutomationHost, AutomationOptions, BrokerPort } from "./context";

export interface AutomationView extends ConnectionsView, AccountView, SignalsView, RunsView, DesktopView {
  clockOffsetMs: number;
  // The build's switches, for the workspace's gates.
  extendedHoursEnabled: boolean;
  liveExecutionEnabled: boolean;
}

export class Automation {
  private readonly ctx: AutomationContext;
  private readonly connections: Connections;
  private readonly account: AccountPoll;
  private readonly signals: Signals;
  private readonly runs: Runs;
  private readonly desktop: Desktop;
  private readonly listeners = new Set<() => void>();
  private lastView: AutomationView | null = null;
  private unlisten: Array<() => void> = [];
  private signedInUser: string | null = null;
  private activeBroker: BrokerType | null = null;

  // Each unit is handed what it reads of the others; none is asked anything before all are made.
  constructor(options: AutomationOptions) {
    const ctx = new AutomationContext(options, () => this.changed());
    this.ctx = ctx;
    const connected = (broker: BrokerType) => this.connections.isConnected(broker);
    const adoptedSignals = () => this.signals.adopted;
    const latestSignals = () => this.signals.latest;
    const snapshotOf = (broker: BrokerType) => this.account.snapshotOf(broker);
    const applySnapshot = (snapshot: AccountSnapshot, attempt: number) => this.account.applyAccountSnapshot(snapshot, attempt);
    const stopPolling = () => this.account.stopPolling();
    this.connections = new Connections(ctx, {
      adoptedSignals,
      forgetAdoptedSignals: () => this.signals.forgetAdopted(),
      stopPolling,
      applySnapshot,
      keepSnapshot: (snapshot) => this.account.storeSnapshot(snapshot),
      dropSnapshot: (broker) => this.account.dropSnapshot(broker),
      forgetAccount: (broker) => this.account.forget(broker),
      dropPrepared: () => this.runs.dropPrepared(),
    });
    this.account = new AccountPoll(ctx, {
      adoptedSignals,
      latestSignals,
      connected,
      connectionBusy: () => this.connections.busy,
      runBusy: () => this.runs.preparing || this.runs.executing,
      readFailed: (error, broker) => this.connections.handleBrokerReadFailure(error, broker),
      reconcile: (broker, snapshot) => this.runs.reconcile(broker, snapshot),
    });
    this.signals = new Signals(ctx, { snapshotOf });
    this.runs = new Runs(ctx, {
      connected,
      dropConnection: (broker) => this.connections.dropConnection(broker),
      activeSnapshot: () => this.account.activeSnapshot,
      snapshotOf,
      recoveryAttempt: () => this.account.recoveryAttempt,
      readForRun: (broker, symbols, instant) => this.account.readForRun(broker, symbols, instant),
      applySnapshot,
      stopPolling,
      adoptedSignals,
      latestSignals,
      killSwitch: () => this.signals.killSwitch,
      refreshExecutionContext: (allocations, purpose, deadline) => this.signals.refreshExecutionContext(allocations, purpose, deadline),
      sendBackgroundStatus: () => this.desktop.sendBackgroundStatus(),
      backgroundStatusUntil: () => this.desktop.backgroundStatusUntil,
    });
    this.desktop = new Desktop(ctx, { connected, latestSignals, runningIntentId: () => this.runs.runningIntentId });
  }

  get view(): AutomationView {
    const { options } = this.ctx;
    return {
      ...this.connections.view,
      ...this.account.view,
      ...this.signals.view,
      ...this.runs.view,
      ...this.desktop.view,
      clockOffsetMs: this.ctx.clockOffsetMs,
      extendedHoursEnabled: options.extendedHoursEnabled,
      liveExecutionEnabled: options.liveExecutionEnabled,
    };
  }

  // The view as the last change left it: one object from one change to the next, so that a frame
  // which takes it again without a change draws nothing. It is made when first asked for after a
  // change: a hidden page, whose views take no change, makes none.
  get shownView(): AutomationView {
    return (this.lastView ??= this.view);
  }

  // The listener is told that the view changed; it reads `shownView` if it needs it.
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed(): void {
    this.lastView = null;
    for (const listener of this.listeners) listener();
    this.desktop.sendBackgroundStatus();
    this.account.restartPollingIfNeeded();
    this.runs.inputsChanged();
  }

  start(): void {
    const { store } = this.ctx;
    this.unlisten.push(store.subscribe(() => this.onChange()));
    this.unlisten.push(store.session.subscribe(() => this.onChange()));
    this.desktop.listenLifecycle();
    this.onChange();
  }

  stop(): void {
    for (const stop of this.unlisten.splice(0)) stop();
    this.desktop.stop();
    this.runs.stop();
    this.signals.stop();
    this.account.stopPolling();
    this.connections.stop();
  }

  // Every change of the local state or the session, in this order: the lifecycle listeners' locale,
  // the service clock, a new active broker, a new user, then what each unit keeps running.
  private onChange(): void {
    const { ctx } = this;
    this.desktop.listenLifecycle();
    const session = ctx.store.session.state;
    if (session.clockOffsetMs !== undefined) ctx.clockOffsetMs = session.clockOffsetMs;
    const user = session.signedIn ? (session.bootstrap?.userId ?? null) : null;
    if (this.activeBroker !== ctx.state.brokerType) {
      // The quote recovery and the signals held are the active broker's.
      const first = this.activeBroker === null;
      this.activeBroker = ctx.state.brokerType;
      this.account.brokerChanged();
      this.runs.dropPrepared();
      if (!first && user !== null) this.signals.brokerChanged();
    }
    if (user !== this.signedInUser) {
      this.signedInUser = user;
      this.signals.userChanged(user !== null);
      this.runs.userChanged(user !== null);
    }
    this.desktop.logStart(user);
    this.signals.update(user);
    this.connections.update(user !== null);
    this.changed();
  }

  // ---- actions --------------------------------------------------------------------------------

  tick(): Promise<void> {
    return this.runs.tick();
  }

  prepareScheduledRun(due: RefreshAllocation[], keys: string[], firstAttempt: boolean): Promise<void> {
    return this.runs.prepareScheduledRun(due, keys, firstAttempt);
  }

  executePreparedRun(): Promise<void> {
    return this.runs.executePreparedRun();
  }

  refreshExecutionContext(allocations: readonly RefreshAllocation[], purpose: RefreshPurpose, deadline: string | null, verbose = false): Promise<RefreshOutcome<VerifiedSignal> | null> {
    return this.signals.refreshExecutionContext(allocations, purpose, deadline, verbose);
  }

  refreshSignals(): Promise<void> {
    return this.signals.refreshSignals();
  }

  refreshAccount(): Promise<void> {
    return this.account.refreshAccount();
  }

  applyAccountSnapshot(snapshot: AccountSnapshot, attempt: number): void {
    this.account.applyAccountSnapshot(snapshot, attempt);
  }

  toggleBrokerConnection(broker: BrokerType): Promise<void> {
    return this.connections.toggleBrokerConnection(broker);
  }

  connectOrDisconnectBroker(broker: BrokerType): Promise<void> {
    return this.connections.connectOrDisconnectBroker(broker);
  }

  connectBroker(broker: BrokerType): Promise<void> {
    return this.connections.connectBroker(broker);
  }

  disconnectBroker(broker: BrokerType): Promise<void> {
    return this.connections.disconnectBroker(broker);
  }

  forgetLongbridgeAuthorization(): Promise<void> {
    return this.connections.forgetLongbridgeAuthorization();
  }

  // Signing out ends both connections.
  disconnectAll(): Promise<void> {
    return this.connections.disconnectAll();
  }

  handleBrokerReadFailure(error: unknown, broker?: BrokerType): Promise<void> {
    return this.connections.handleBrokerReadFailure(error, broker);
  }

  // The managed-gateway panel started or stopped its gateway.
  managedGatewayChanged(change: ManagedGatewayChange): void {
    this.connections.managedGatewayChanged(change);
    this.onChange();
  }

  closeQuitDialog(): void {
    this.desktop.closeQuitDialog();
  }

  confirmQuit(): Promise<void> {
    return this.desktop.confirmQuit();
  }
}
