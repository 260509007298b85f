// The page's one effectful orchestrator: it connects the brokers, polls the active broker's
// account, keeps the signals current, runs the scheduler tick, prepares and executes due groups,
// reconciles open children and tells the desktop shell what runs in the background. Views read
// its state and call its actions; nothing else here decides anything the domain functions do not.
import { missingQuotes, carryQuotes, type ConnectionSettings, type ConnectResult, type ReconcileTarget, type RunInput } from "../api/brokers";
import type { BrokerType } from "../domain/broker";
import { evaluateGates } from "../domain/gates/gates";
import { existingIntentIds, failedBeforeSubmission, reconcileByPositions } from "../domain/intents";
import { cashHoldingStrategyIds, planRebalance, runExecutionSymbols, DEFAULT_RISK_LIMITS } from "../domain/planner";
import { createRunLogEntry, mergeRunLogs, type NewEntry } from "../domain/run-logs";
import type { RefreshPurpose } from "../domain/scheduler/refresh";
import { refreshMerges, signalFailureOutcome, storeAdoptedSignals } from "../domain/scheduler/refresh";
import {
  APPROVAL_VALIDITY_MS,
  boundaryGroupDeadline,
  gateFingerprint,
  isApprovalValid,
  recordAutomaticRunOutcome,
  sortedTexts,
  type OutcomeInput,
} from "../domain/scheduler/runs";
import { effectiveAllocations, brokerLabel, planSchedulerTick } from "../domain/scheduler/tick";
import { startScheduleTicker } from "../domain/scheduler/ticker";
import type { AutomaticRunOutcome as DomainOutcome } from "../domain/scheduler/inputs";
import { executabilityError, type VerifiedSignal } from "../domain/signals";
import { formatInstant } from "../domain/time";
import { VentorelApiError } from "../api/service";
import { CLIENT_VERSION } from "../config";
import { appText } from "../i18n";
import type { Locale } from "../i18n/locale";
import { addAuditEvent, auditEvent, type AuditLevel, type AutomaticRunOutcome, type LocalState } from "../state/local_state";
import { forgetBrokerAccount, updateSymbolOwnership } from "../state/operations";
import type { PageStore } from "../state/store";
import type { AccountSnapshot, ManagedGatewayView } from "../types/core";
import type { KillSwitch } from "../types/service";
import { backgroundStatusLine } from "./background_status";
import { PreCloseRefresh } from "./pre_close";
import { RunExecutor, errorMessage, type PreparedRun, type ReconcileEvidence } from "./executor";
import { INITIAL_QUOTE_RECOVERY, firstReadDelayMs, nextQuoteRecovery, nextRefresh, recoveryKey, recoveryMessage, type QuoteRecoveryState } from "./quote_recovery";
import { allocationsRefreshKey, contextItems, failedBatch, issueText, readContext, refreshKey, SharedRequests, type RefreshAllocation, type RefreshOutcome } from "./refresh";
import { text } from "./run_results";
import { GATEWAY_STARTED_EVENT, GATEWAY_STOPPED_EVENT } from "../views/gateway_panel_model";
import { accountHasUnresolvedBatch, brokerAllocations, executionModeOf, executionSessionOf } from "./workspace_plan";

export const SCHEDULER_TICK_MS = 5_000;
export const MANAGED_GATEWAY_POLL_MS = 15_000;

type Snapshot = AccountSnapshot;
const BROKERS: readonly BrokerType[] = ["ibkr", "longbridge"];

// One broker's commands as the adapters of api/brokers offer them.
export interface BrokerPort {
  connect(settings: ConnectionSettings, symbols: readonly string[]): Promise<ConnectResult<Snapshot>>;
  disconnect(): Promise<void>;
  readSnapshot(settings: ConnectionSettings, symbols: readonly string[]): Promise<Snapshot>;
  executePlan(input: RunInput<VerifiedSignal, never>): Promise<unknown>;
  reconcileOrders(settings: ConnectionSettings, localAccountHash: string, orders: readonly ReconcileTarget[]): Promise<unknown[]>;
  forgetAuthorization?(): Promise<void>;
}

export interface AutomationHost {
  inShell: boolean;
  call(name: "update_background_status", args: { status: string }): Promise<unknown>;
  call(name: "confirm_explicit_quit"): Promise<unknown>;
  call(name: "managed_gateway_status"): Promise<unknown>;
  listen(event: "vrl://native-schedule-tick" | "vrl://app-backgrounded" | "vrl://app-lifecycle" | "vrl://quit-confirmation-requested", handler: (payload: unknown) => void): () => void;
  // The page's own events (the managed gateway panel's).
  listenPage(event: typeof GATEWAY_STARTED_EVENT | typeof GATEWAY_STOPPED_EVENT, handler: () => void): () => void;
  setTimeout(handler: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(handler: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  now(): number;
  random(): number;
  console: Pick<Console, "error" | "warn">;
}

export interface AutomationOptions {
  store: PageStore;
  ibkr: BrokerPort;
  longbridge: BrokerPort;
  host: AutomationHost;
  // The research cache; a preparation and the manual signal refresh reload it.
  loadResearch?: (strategyId: string, force: boolean) => void;
  liveExecutionEnabled: boolean;
  extendedHoursEnabled: boolean;
  // The build channel the start-up run-log entries name.
  channel?: string;
}

export interface AutomationView {
  connected: Record<BrokerType, boolean>;
  // The active broker's snapshot, and every broker's.
  snapshot: Snapshot | null;
  snapshots: Partial<Record<BrokerType, Snapshot>>;
  quoteRecovery: QuoteRecoveryState;
  adopted: Record<string, VerifiedSignal>;
  latest: Record<string, VerifiedSignal>;
  issues: Record<string, { message: string; status: number | null }>;
  batchIssue: { affectedStrategyIds: string[]; message: string; status: number | null } | null;
  killSwitch: KillSwitch | null;
  clockOffsetMs: number;
  preparing: boolean;
  executing: boolean;
  quitDialogOpen: boolean;
  backgroundStatus: string;
  // A connect or disconnect runs.
  busy: boolean;
  refreshingAccount: boolean;
  refreshingSignals: boolean;
  longbridgeAuthorized: boolean;
  gatewayStoppedByUser: boolean;
  // The build's switches, for the workspace's gates.
  extendedHoursEnabled: boolean;
  liveExecutionEnabled: boolean;
}

export class Automation {
  private readonly options: AutomationOptions;
  private readonly executors: Record<BrokerType, RunExecutor<VerifiedSignal, Snapshot>>;
  private readonly preClose: PreCloseRefresh<RefreshAllocation>;
  private readonly shared = new SharedRequests<RefreshOutcome<VerifiedSignal> | null>();
  private readonly listeners = new Set<(view: AutomationView) => void>();
  private connected: Record<BrokerType, boolean> = { ibkr: false, longbridge: false };
  private snapshots: Partial<Record<BrokerType, Snapshot>> = {};
  private quoteRecovery: QuoteRecoveryState = INITIAL_QUOTE_RECOVERY;
  private lastRecoveryKey = recoveryKey(INITIAL_QUOTE_RECOVERY);
  private adopted: Record<string, VerifiedSignal> = {};
  private latest: Record<string, VerifiedSignal> = {};
  private issues: Record<string, { message: string; status: number | null }> = {};
  private batchIssue: AutomationView["batchIssue"] = null;
  private killSwitch: KillSwitch | null = null;
  private clockOffsetMs = 0;
  private preparing = false;
  private busy = false;
  private refreshingAccount = false;
  private refreshingSignals = false;
  private longbridgeAuthorized = false;
  private gatewayStoppedByUser = false;
  private prepared: PreparedRun<VerifiedSignal, Snapshot> | null = null;
  private throttle = new Map<string, number>();
  private quitDialogOpen = false;
  private backgroundStatus = "";
  private pollTimer: unknown = null;
  private pollCounter = 0;
  // What the running poll loop was started for; a change restarts it.
  private pollKey = "";
  private gatewayTimer: unknown = null;
  private stopTicker: (() => void) | null = null;
  private unlisten: Array<() => void> = [];
  private autoConnectKey = "";
  private reconcileKeys: Partial<Record<BrokerType, string>> = {};

  constructor(options: AutomationOptions) {
    this.options = options;
    const executor = (broker: BrokerType) =>
      new RunExecutor<VerifiedSignal, Snapshot>({
        store: options.store,
        broker,
        clock: { now: () => options.host.now(), random: () => options.host.random() },
        failedGates: (prepared) => this.failedGates(prepared),
        applySnapshot: (snapshot, attempt) => this.applyAccountSnapshot(snapshot, attempt),
        log: (message, error) => options.host.console.error(message, error),
        runner: {
          execute: (prepared, onProgress) =>
            this.port(broker).executePlan({
              allocations: prepared.allocations,
              authorizations: prepared.executionAuthorizations as never,
              executionStrategyIds: sortedTexts(prepared.executionAllocations.map((a) => a.strategyId)),
              executionSymbols: prepared.executionSymbols,
              settings: this.settings(),
              snapshot: prepared.account,
              executionSession: prepared.executionSession as never,
              plan: prepared.plan,
              riskLimits: this.state.riskLimits,
              signalsByStrategyId: prepared.signalsByStrategyId,
              cashStrategyIds: prepared.cashStrategyIds,
              onProgress: ((progress: never) => onProgress(progress)) as never,
            }) as never,
          readSnapshot: (symbols) => this.port(broker).readSnapshot(this.settings(), symbols),
          reconcileOrders: (hash, orders) => this.port(broker).reconcileOrders(this.settings(), hash, orders) as Promise<ReconcileEvidence[]>,
        },
      });
    this.executors = { ibkr: executor("ibkr"), longbridge: executor("longbridge") };
    const { host } = options;
    this.preClose = new PreCloseRefresh<RefreshAllocation>({
      listenNativeTick: (handler) => host.listen("vrl://native-schedule-tick", handler),
      setInterval: (handler, ms) => host.setInterval(handler, ms),
      clearInterval: (handle) => host.clearInterval(handle),
      now: () => this.now(),
      refresh: (allocations) => this.refreshExecutionContext(allocations, "automatic", null, false, true),
      log: (message, error) => host.console.error(message, error),
    });
  }

  // ---- plumbing ---------------------------------------------------------------------------

  private get state(): LocalState {
    return this.options.store.state;
  }

  private get store(): PageStore {
    return this.options.store;
  }

  private get executing(): boolean {
    return this.executors.ibkr.executing || this.executors.longbridge.executing;
  }

  private port(broker: BrokerType): BrokerPort {
    return broker === "ibkr" ? this.options.ibkr : this.options.longbridge;
  }

  private get activeSnapshot(): Snapshot | null {
    return this.snapshots[this.state.brokerType] ?? null;
  }

  private now(): number {
    return this.options.host.now() + this.clockOffsetMs;
  }

  private settings(): ConnectionSettings {
    return this.state.ibkrConnection as ConnectionSettings;
  }

  get view(): AutomationView {
    return {
      connected: { ...this.connected },
      snapshot: this.activeSnapshot,
      snapshots: { ...this.snapshots },
      quoteRecovery: this.quoteRecovery,
      adopted: this.adopted,
      latest: this.latest,
      issues: this.issues,
      batchIssue: this.batchIssue,
      killSwitch: this.killSwitch,
      clockOffsetMs: this.clockOffsetMs,
      preparing: this.preparing,
      executing: this.executing,
      quitDialogOpen: this.quitDialogOpen,
      backgroundStatus: this.backgroundStatus,
      busy: this.busy,
      refreshingAccount: this.refreshingAccount,
      refreshingSignals: this.refreshingSignals,
      longbridgeAuthorized: this.longbridgeAuthorized,
      gatewayStoppedByUser: this.gatewayStoppedByUser,
      extendedHoursEnabled: this.options.extendedHoursEnabled,
      liveExecutionEnabled: this.options.liveExecutionEnabled,
    };
  }

  subscribe(listener: (view: AutomationView) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed(): void {
    const view = this.view;
    for (const listener of this.listeners) listener(view);
    this.sendBackgroundStatus();
    this.restartPollingIfNeeded();
  }

  private audit(message: string, level: AuditLevel): Promise<boolean> {
    return this.store.audit(message, level);
  }

  private entries(fresh: readonly NewEntry[]) {
    const now = this.options.host.now();
    return fresh.map((entry) => createRunLogEntry(entry, now, () => this.options.host.random()));
  }

  private appendRunLogs(fresh: readonly NewEntry[]): Promise<boolean> {
    if (fresh.length === 0) return Promise.resolve(true);
    return this.store.update((state) => ({ ...state, strategyRunLogs: mergeRunLogs(state.strategyRunLogs, this.entries(fresh)) }));
  }

  private record(input: OutcomeInput, level: AuditLevel = "warn"): Promise<boolean> {
    return this.store.update((state) => {
      const recorded = recordAutomaticRunOutcome(state.automaticRunOutcomes as DomainOutcome[], input, this.now(), level);
      let auditEvents = state.auditEvents;
      if (recorded.audit) auditEvents = addAuditEvent(auditEvents, { ...auditEvent({ now: () => this.options.host.now(), random: () => this.options.host.random() }, recorded.audit.message, recorded.audit.level) });
      return {
        ...state,
        automaticRunOutcomes: recorded.outcomes as AutomaticRunOutcome[],
        strategyRunLogs: mergeRunLogs(state.strategyRunLogs, this.entries(recorded.runLogs)),
        auditEvents,
      };
    });
  }

  // ---- start and stop ---------------------------------------------------------------------

  start(): void {
    this.unlisten.push(this.store.subscribe(() => this.onChange()));
    this.unlisten.push(this.store.session.subscribe(() => this.onChange()));
    const { host } = this.options;
    this.unlisten.push(
      host.listenPage(GATEWAY_STARTED_EVENT, () => {
        this.gatewayStoppedByUser = false;
        this.onChange();
      }),
      host.listenPage(GATEWAY_STOPPED_EVENT, () => {
        this.gatewayStoppedByUser = true;
        void this.port("ibkr").disconnect().catch(() => {});
        this.dropConnection("ibkr");
        this.onChange();
      }),
    );
    this.listenLifecycle();
    this.onChange();
  }

  stop(): void {
    for (const stop of this.unlisten.splice(0)) stop();
    for (const stop of this.lifecycleStops.splice(0)) stop();
    this.lifecycleLocale = null;
    this.stopTicker?.();
    this.stopTicker = null;
    this.preClose.stop();
    this.stopPolling();
    this.stopGatewayPolling();
  }

  private lifecycleStops: Array<() => void> = [];
  private lifecycleLocale: Locale | null = null;

  // The listeners carry the locale of their texts: they are registered again when it changes.
  private listenLifecycle(): void {
    if (this.lifecycleLocale === this.state.locale) return;
    for (const stop of this.lifecycleStops.splice(0)) stop();
    this.lifecycleLocale = this.state.locale;
    const locale = this.state.locale;
    const { host } = this.options;
    this.lifecycleStops.push(
      host.listen("vrl://app-backgrounded", () =>
        void this.audit(text(locale, "窗口已关闭，自动执行继续在菜单栏后台运行", "Window closed; automatic execution continues in the menu bar"), "info"),
      ),
      host.listen("vrl://app-lifecycle", (payload) => {
        const message =
          payload === "autostart_enabled"
            ? text(locale, "已开启登录时自动启动", "Launch at login enabled")
            : payload === "autostart_disabled"
              ? text(locale, "已关闭登录时自动启动", "Launch at login disabled")
              : text(locale, "无法更新登录时自动启动设置", "Unable to update launch-at-login setting");
        void this.audit(message, payload === "autostart_failed" ? "warn" : "info");
      }),
      host.listen("vrl://quit-confirmation-requested", () => {
        this.quitDialogOpen = true;
        this.changed();
      }),
    );
  }

  private signedInUser: string | null = null;
  private activeBroker: BrokerType | null = null;

  private onChange(): void {
    this.listenLifecycle();
    const session = this.store.session.state;
    if (session.clockOffsetMs !== undefined) this.clockOffsetMs = session.clockOffsetMs;
    const user = session.signedIn ? session.bootstrap?.userId ?? null : null;
    if (this.activeBroker !== this.state.brokerType) {
      // The quote recovery and the signals held are the active broker's.
      const first = this.activeBroker === null;
      this.activeBroker = this.state.brokerType;
      this.quoteRecovery = INITIAL_QUOTE_RECOVERY;
      this.lastRecoveryKey = recoveryKey(INITIAL_QUOTE_RECOVERY);
      this.pollCounter = 0;
      this.prepared = null;
      if (!first && user !== null) {
        this.adopted = { ...(this.state.activeSignalsByBroker[this.state.brokerType] ?? {}) };
        this.latest = {};
        this.issues = {};
      }
    }
    if (user !== this.signedInUser) {
      this.signedInUser = user;
      if (user === null) {
        // Nobody signed in: the scheduler stops, what the service said is forgotten.
        this.stopTicker?.();
        this.stopTicker = null;
        this.adopted = {};
        this.latest = {};
        this.issues = {};
        this.batchIssue = null;
        this.killSwitch = null;
        this.prepared = null;
        this.autoConnectKey = "";
      } else {
        if (session.bootstrap?.killSwitch) this.killSwitch = session.bootstrap.killSwitch;
        this.adopted = { ...(this.state.activeSignalsByBroker[this.state.brokerType] ?? {}) };
        this.stopTicker = startScheduleTicker(SCHEDULER_TICK_MS, () => void this.tick(), {
          listenNativeTick: (handler) => this.options.host.listen("vrl://native-schedule-tick", handler),
          setInterval: (handler, ms) => this.options.host.setInterval(handler, ms),
          clearInterval: (handle) => this.options.host.clearInterval(handle),
        });
      }
    }
    this.logStart(user);
    this.refreshOnAllocationChange(user);
    this.preClose.update(user !== null, this.brokerAllocations(), this.state.brokerType);
    this.autoConnect();
    this.watchManagedGateway();
    this.changed();
  }

  private startedFor = new Set<string>();

  // Once per user and page load, when the record is that user's: every allocation that runs says
  // the executor started.
  private logStart(user: string | null): void {
    if (user === null || this.state.ownerUserId !== user || this.startedFor.has(user)) return;
    this.startedFor.add(user);
    const channel = this.options.channel ?? "production";
    void this.appendRunLogs(
      this.state.allocations
        .filter((a) => a.enabled && a.allocationPercent > 0)
        .map((a) => ({ strategyId: a.strategyId, brokerType: a.brokerType ?? "ibkr", type: "app_started" as const, level: "info" as const, details: { channel } })),
    );
  }

  private allocationsKey = "";

  // After sign-in and whenever the allocations change how they run, every allocation of the
  // broker is refreshed once.
  private refreshOnAllocationChange(user: string | null): void {
    if (user === null) {
      this.allocationsKey = "";
      return;
    }
    const allocations = this.brokerAllocations();
    const key = allocationsRefreshKey(user, this.state.brokerType, allocations);
    if (key === this.allocationsKey) return;
    this.allocationsKey = key;
    void this.refreshExecutionContext(allocations, "automatic", null);
  }

  private brokerAllocations(): RefreshAllocation[] {
    return brokerAllocations(this.state.allocations, this.state.brokerType) as RefreshAllocation[];
  }

  // ---- background status, quit ------------------------------------------------------------

  private sendBackgroundStatus(): void {
    const state = this.state;
    const line = backgroundStatusLine({
      locale: state.locale,
      brokerType: state.brokerType,
      signedIn: this.store.session.state.signedIn,
      brokerConnected: this.connected[state.brokerType],
      allocations: effectiveAllocations(state.allocations, state.brokerType, this.latest),
      now: this.now(),
    });
    if (line === this.backgroundStatus) return;
    this.backgroundStatus = line;
    if (!this.options.host.inShell) return;
    // Not shown to the user: a shell without a tray (or a failed call) only leaves a console note.
    this.options.host.call("update_background_status", { status: line }).catch((error) =>
      this.options.host.console.warn("Unable to update background executor status", error),
    );
  }

  closeQuitDialog(): void {
    this.quitDialogOpen = false;
    this.changed();
  }

  // Ends the process; a running execution is not waited for.
  async confirmQuit(): Promise<void> {
    try {
      await this.options.host.call("confirm_explicit_quit");
    } catch (error) {
      await this.audit(text(this.state.locale, `无法退出客户端：${errorMessage(error)}`, `Unable to quit the desktop app: ${errorMessage(error)}`), "error");
    }
  }

  // ---- connections ------------------------------------------------------------------------

  private canConnectIbkrAutomatically(): boolean {
    const session = this.store.session.state;
    return session.signedIn && !!session.bootstrap && this.state.brokerType === "ibkr" && !this.connected.ibkr && !this.busy;
  }

  private autoConnect(): void {
    if (!this.canConnectIbkrAutomatically() || this.gatewayStoppedByUser) return;
    const c = this.state.ibkrConnection;
    const key = [this.store.session.state.bootstrap!.userId, c.host, c.port, c.clientId, c.account].join("|");
    if (key === this.autoConnectKey) return;
    this.autoConnectKey = key;
    void this.connectBroker("ibkr");
  }

  // Every 15 s while an automatic connection could happen, a managed gateway that reports a
  // ready read-only session is connected to.
  private watchManagedGateway(): void {
    const wanted = this.canConnectIbkrAutomatically() && !this.gatewayStoppedByUser;
    if (!wanted) return this.stopGatewayPolling();
    if (this.gatewayTimer !== null) return;
    this.gatewayTimer = this.options.host.setInterval(() => void this.checkManagedGateway(), MANAGED_GATEWAY_POLL_MS);
  }

  private stopGatewayPolling(): void {
    if (this.gatewayTimer !== null) this.options.host.clearInterval(this.gatewayTimer);
    this.gatewayTimer = null;
  }

  private async checkManagedGateway(): Promise<void> {
    if (!this.canConnectIbkrAutomatically() || this.gatewayStoppedByUser) return;
    let view: ManagedGatewayView | null;
    try {
      view = (await this.options.host.call("managed_gateway_status")) as ManagedGatewayView | null;
    } catch {
      return;
    }
    if (!view?.config?.desiredRunning || !view.status?.apiSessionReady || !view.status?.readonlyVerified) return;
    if (!this.canConnectIbkrAutomatically() || this.gatewayStoppedByUser) return;
    await this.connectBroker("ibkr");
  }

  // The connection toggle of a broker; the broker is made the active one first.
  async toggleBrokerConnection(broker: BrokerType): Promise<void> {
    if (this.state.brokerType !== broker) await this.store.update((s) => ({ ...s, brokerType: broker }));
    await this.connectOrDisconnectBroker(broker);
  }

  async connectOrDisconnectBroker(broker: BrokerType): Promise<void> {
    if (this.busy) return;
    if (this.connected[broker]) await this.disconnectBroker(broker);
    else await this.connectBroker(broker);
  }

  async connectBroker(broker: BrokerType): Promise<void> {
    if (this.busy) return;
    if (broker === "ibkr") this.gatewayStoppedByUser = false;
    this.busy = true;
    this.stopPolling();
    this.changed();
    try {
      const symbols = [...new Set(Object.values(this.adopted).flatMap((s) => s.targetPositions.map((t) => t.symbol)))];
      const result = await this.port(broker).connect(this.settings(), symbols);
      this.connected[broker] = result.connected;
      if (result.connected && broker === "longbridge") this.longbridgeAuthorized = true;
      if (result.snapshot) {
        const hash = result.snapshot.localAccountHash;
        const stored = this.state.accountHashByBroker[broker];
        await this.store.update((state) => {
          const next = { ...state, accountHashByBroker: { ...state.accountHashByBroker, [broker]: hash } };
          if (stored === undefined || stored === hash) return next;
          return forgetBrokerAccount(next, broker);
        });
        if (stored !== undefined && stored !== hash && broker === this.state.brokerType) {
          this.adopted = {};
          this.issues = {};
        }
        if (broker === this.state.brokerType) this.applyAccountSnapshot(result.snapshot, 1);
        else this.snapshots[broker] = carryQuotes(this.snapshots[broker] as never, result.snapshot as never);
      } else {
        delete this.snapshots[broker];
      }
      await this.audit(result.message, result.connected ? "info" : "warn");
    } finally {
      this.busy = false;
      this.changed();
    }
  }

  async disconnectBroker(broker: BrokerType): Promise<void> {
    if (broker === "ibkr") this.gatewayStoppedByUser = true;
    await this.port(broker).disconnect().catch(() => {});
    this.dropConnection(broker);
    await this.audit(text(this.state.locale, `已断开 ${broker.toUpperCase()}`, `Disconnected ${broker.toUpperCase()}`), "warn");
    this.changed();
  }

  async forgetLongbridgeAuthorization(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.changed();
    try {
      await this.port("longbridge").forgetAuthorization?.().catch(() => {});
      this.dropConnection("longbridge");
      this.longbridgeAuthorized = false;
      await this.audit(text(this.state.locale, "已退出长桥授权；本次运行的 OAuth 会话已清除", "Longbridge authorization ended; the in-memory OAuth session was cleared"), "warn");
    } finally {
      this.busy = false;
      this.changed();
    }
  }

  // Signing out ends both connections; their failures do not stop it.
  async disconnectAll(): Promise<void> {
    for (const broker of BROKERS) {
      await this.port(broker).disconnect().catch(() => {});
      this.dropConnection(broker);
    }
    this.prepared = null;
    this.changed();
  }

  private dropConnection(broker: BrokerType): void {
    this.connected[broker] = false;
    delete this.snapshots[broker];
    if (broker === this.state.brokerType) {
      this.quoteRecovery = INITIAL_QUOTE_RECOVERY;
      this.lastRecoveryKey = recoveryKey(INITIAL_QUOTE_RECOVERY);
      this.stopPolling();
    }
  }

  async handleBrokerReadFailure(error: unknown, broker: BrokerType = this.state.brokerType): Promise<void> {
    if (broker === "ibkr") await this.port("ibkr").disconnect().catch(() => {});
    this.dropConnection(broker);
    const e = errorMessage(error);
    const label = brokerLabel(broker);
    await this.audit(text(this.state.locale, `${label} 连接已断开，自动执行已暂停：${e}`, `${label} disconnected; automatic execution is paused: ${e}`), "warn");
    this.changed();
  }

  // ---- polling and snapshots --------------------------------------------------------------

  private pollSymbols(): string[] {
    const signals = this.brokerAllocations().map((a) => this.adopted[a.strategyId] ?? this.latest[a.strategyId]).filter((s): s is VerifiedSignal => !!s);
    return quoteSymbolsOf(signals, this.activeSnapshot);
  }

  private pollBlocked(): boolean {
    return !this.connected[this.state.brokerType] || this.busy || this.refreshingAccount || this.preparing || this.executing;
  }

  private stopPolling(): void {
    if (this.pollTimer !== null) this.options.host.clearTimeout(this.pollTimer);
    this.pollTimer = null;
    this.pollKey = "";
  }

  // The loop starts again (and so reads again) when the connection, the busy flags, the active
  // broker or the quote symbols change.
  private restartPollingIfNeeded(): void {
    if (this.pollBlocked()) {
      if (this.pollTimer !== null || this.pollKey !== "") this.stopPolling();
      return;
    }
    const key = `${this.state.brokerType}|${this.pollSymbols().join(",")}`;
    if (key === this.pollKey) return;
    this.stopPolling();
    this.pollKey = key;
    this.pollTimer = this.options.host.setTimeout(() => void this.poll(), firstReadDelayMs(this.state.brokerType));
  }

  private async poll(): Promise<void> {
    this.pollTimer = null;
    const broker = this.state.brokerType;
    const key = this.pollKey;
    const symbols = this.pollSymbols();
    const attempt = this.pollCounter + 1;
    let delay: number;
    try {
      const snapshot = await this.port(broker).readSnapshot(this.settings(), symbols);
      this.applyAccountSnapshot(snapshot, attempt);
      const next = nextRefresh(this.pollCounter, missingQuotes(snapshot, symbols).symbols.length > 0, snapshot.marketClock.session);
      this.pollCounter = next.attempts;
      delay = next.delayMs;
    } catch (error) {
      await this.handleBrokerReadFailure(error, broker);
      return;
    }
    // A restart meanwhile owns the loop now.
    if (this.pollKey !== key || this.pollTimer !== null || this.pollBlocked()) return;
    this.pollTimer = this.options.host.setTimeout(() => void this.poll(), delay);
  }

  // The workspace's manual refresh of the account and its quotes.
  async refreshAccount(): Promise<void> {
    const broker = this.state.brokerType;
    if (!this.connected[broker] || this.refreshingAccount) return;
    this.refreshingAccount = true;
    this.changed();
    try {
      const symbols = this.pollSymbols();
      const snapshot = await this.port(broker).readSnapshot(this.settings(), symbols);
      this.applyAccountSnapshot(snapshot, Math.max(1, this.quoteRecovery.attempt + 1));
      const missing = missingQuotes(snapshot, symbols);
      const label = brokerLabel(broker);
      const locale = this.state.locale;
      if (missing.symbols.length === 0) {
        await this.audit(text(locale, `${label} 账户与行情已手动刷新`, `${label} account and quotes refreshed manually`), "info");
      } else {
        const issue = missing.issues[0]?.message;
        const zh = `${label} 账户已刷新；${missing.symbols.join("、")} 行情不可用` + (issue ? `：${issue}` : "，系统仍在自动恢复");
        const en = `${label} account refreshed; ${missing.symbols.join(", ")} quotes are unavailable` + (issue ? `: ${issue}` : " and automatic recovery continues");
        await this.audit(text(locale, zh, en), "warn");
      }
    } catch (error) {
      await this.handleBrokerReadFailure(error, broker);
    } finally {
      this.refreshingAccount = false;
      this.changed();
    }
  }

  applyAccountSnapshot(next: Snapshot, attempt: number): void {
    const broker: BrokerType = next.brokerType;
    const snapshot = carryQuotes(this.snapshots[broker] as never, next as never) as Snapshot;
    this.snapshots[broker] = snapshot;
    void this.store.update((state) => {
      const intents = reconcileByPositions(state.intents, snapshot as never);
      const ownership = updateSymbolOwnership(snapshot as never, state.allocations, broker, state.symbolOwnershipByBroker[broker] ?? [], this.adopted, formatInstant(this.options.host.now()));
      return { ...state, intents, symbolOwnershipByBroker: { ...state.symbolOwnershipByBroker, [broker]: ownership } };
    });
    if (broker === this.state.brokerType) this.updateQuoteRecovery(next, snapshot, attempt);
    void this.reconcileOpenChildren(broker);
    this.changed();
  }

  private updateQuoteRecovery(next: Snapshot, snapshot: Snapshot, attempt: number): void {
    const broker = this.state.brokerType;
    const symbols = this.pollSymbols();
    // Judged on what the broker just answered, as the polling back-off is: a quote carried over
    // from an earlier read is kept for display, not counted as recovered.
    const missing = missingQuotes(next, symbols);
    this.quoteRecovery = nextQuoteRecovery(
      this.quoteRecovery,
      { quoteSymbols: symbols, missingSymbols: missing.symbols, issues: missing.issues, marketSession: snapshot.marketClock.session, fetchedAt: snapshot.fetchedAt },
      attempt,
      this.options.host.now(),
    );
    const message = recoveryMessage(this.lastRecoveryKey, this.quoteRecovery, broker, this.state.locale);
    this.lastRecoveryKey = recoveryKey(this.quoteRecovery);
    if (!message) return;
    const runLog = message.runLog;
    void this.appendRunLogs(
      runLog ? this.brokerAllocations().map((a) => ({ strategyId: a.strategyId, brokerType: broker, type: runLog.type, level: runLog.level, details: runLog.details })) : [],
    );
    void this.audit(message.audit.message, message.audit.level);
  }

  private async reconcileOpenChildren(broker: BrokerType): Promise<void> {
    const snapshot = this.snapshots[broker];
    if (!snapshot) return;
    const key = snapshot.fetchedAt + "|" + JSON.stringify(this.state.intents.map((i) => i.children.map((c) => [c.id, c.brokerOrderId ?? ""])));
    if (key === this.reconcileKeys[broker]) return;
    this.reconcileKeys[broker] = key;
    await this.executors[broker].reconcile(snapshot);
  }

  // ---- signal refresh ---------------------------------------------------------------------

  // `preClose`: the pre-close refresh, which merges what it brings into what is held.
  refreshExecutionContext(allocations: readonly RefreshAllocation[], purpose: RefreshPurpose, deadline: string | null, verbose = false, preClose = false): Promise<RefreshOutcome<VerifiedSignal> | null> {
    const broker = this.state.brokerType;
    const key = refreshKey(purpose, broker, deadline, allocations) + (preClose ? "|pre_close" : "");
    return this.shared.run(key, () => this.refreshOnce(allocations, purpose, deadline, broker, verbose, preClose));
  }

  // The workspace's refresh: every allocation of the broker, verbose, with their research.
  async refreshSignals(): Promise<void> {
    if (this.refreshingSignals) return;
    this.refreshingSignals = true;
    this.changed();
    try {
      const allocations = this.brokerAllocations();
      for (const id of new Set(allocations.map((a) => a.strategyId))) this.options.loadResearch?.(id, true);
      await this.refreshExecutionContext(allocations, "manual", null, true);
    } finally {
      this.refreshingSignals = false;
      this.changed();
    }
  }

  private async refreshOnce(allocations: readonly RefreshAllocation[], purpose: RefreshPurpose, deadline: string | null, broker: BrokerType, verbose: boolean, preClose: boolean): Promise<RefreshOutcome<VerifiedSignal> | null> {
    const desktop = this.store.session.clients.desktop;
    const ids = sortedTexts(new Set(allocations.map((a) => a.strategyId)));
    const at = formatInstant(this.options.host.now());
    const auditTexts = appText[this.state.locale].auditMessages;
    if (ids.length === 0) {
      this.adopted = {};
      this.issues = {};
      try {
        this.killSwitch = await desktop.killSwitch();
      } catch (error) {
        await this.store.session.handleApiError(error);
        return null;
      }
      const checked = Date.parse(this.killSwitch.checkedAt);
      if (Number.isFinite(checked)) this.clockOffsetMs = checked - this.options.host.now();
      this.changed();
      return { ...emptyOutcome(), killSwitch: this.killSwitch };
    }
    const started = ids.map((strategyId) => ({ strategyId, brokerType: broker, at, type: "signal_refresh_started" as const, level: "info" as const, details: { purpose } }));
    void this.appendRunLogs(started);
    const lastBoundaries = this.state.lastActivationBoundaryByBroker[broker] ?? {};
    const { items, requests } = contextItems(allocations, purpose, lastBoundaries, this.adopted, this.now());
    let outcome: RefreshOutcome<VerifiedSignal>;
    // The strategies the service answered for without an issue.
    let served = 0;
    try {
      const context = await desktop.executionContext(items, {
        accountHash: this.snapshots[broker]?.localAccountHash ?? null,
        ...(deadline ? { deadline } : {}),
      });
      outcome = readContext(context, requests, this.adopted, broker, at);
      served = new Set(context.results.filter((r) => ids.includes(r.strategyId) && !("issue" in r)).map((r) => r.strategyId)).size;
    } catch (error) {
      if (await this.store.session.handleApiError(error)) return null;
      const message = errorMessage(error);
      const status = error instanceof VentorelApiError ? error.status : null;
      this.batchIssue = { affectedStrategyIds: ids, message, status };
      outcome = failedBatch<VerifiedSignal>(ids, message, this.killSwitch, broker, at);
      void this.appendRunLogs(outcome.entries);
      if (verbose) void this.audit(message, "warn");
      this.changed();
      return outcome;
    }
    this.batchIssue = null;
    const merge = refreshMerges(purpose, preClose);
    if (outcome.killSwitch) {
      this.killSwitch = outcome.killSwitch;
      const checked = Date.parse(outcome.killSwitch.checkedAt);
      if (Number.isFinite(checked)) this.clockOffsetMs = checked - this.options.host.now();
    }
    this.adopted = storeAdoptedSignals(this.adopted, outcome.adopted, ids, merge);
    this.latest = merge ? { ...this.latest, ...outcome.latest } : { ...outcome.latest };
    const issues = merge ? { ...this.issues } : {};
    for (const id of ids) delete issues[id];
    this.issues = { ...issues, ...outcome.issues };
    const adopted = this.adopted;
    const snapshot = this.snapshots[broker];
    await this.store.update((state) => {
      const boundaries = { ...(state.lastActivationBoundaryByBroker[broker] ?? {}), ...outcome.boundaryUpdates };
      let next: LocalState = {
        ...state,
        activeSignalsByBroker: { ...state.activeSignalsByBroker, [broker]: adopted },
        lastActivationBoundaryByBroker: { ...state.lastActivationBoundaryByBroker, [broker]: boundaries },
        strategyRunLogs: mergeRunLogs(state.strategyRunLogs, this.entries(outcome.entries)),
      };
      if (snapshot) {
        const ownership = updateSymbolOwnership(snapshot as never, state.allocations, broker, state.symbolOwnershipByBroker[broker] ?? [], adopted, at);
        next = { ...next, symbolOwnershipByBroker: { ...next.symbolOwnershipByBroker, [broker]: ownership } };
      }
      const clock = { now: () => this.options.host.now(), random: () => this.options.host.random() };
      if (outcome.skipCount > 0) {
        const n = outcome.skipCount;
        const message = text(state.locale, `${n} 个策略已错过本次执行窗口，未补单`, `${n} strategy window(s) were missed; no backfill was submitted`);
        next = { ...next, auditEvents: addAuditEvent(next.auditEvents, auditEvent(clock, message, "warn")) };
      }
      if (verbose) {
        let events = addAuditEvent(next.auditEvents, auditEvent(clock, auditTexts.fetchedSignals(served, ids.length), served === ids.length ? "info" : "warn"));
        for (const [id, issue] of Object.entries(outcome.issues)) events = addAuditEvent(events, auditEvent(clock, `${id}: ${issueText(issue)}`, "warn"));
        next = { ...next, auditEvents: events };
      }
      return next;
    });
    this.changed();
    return outcome;
  }

  // ---- the scheduler tick, preparation and execution --------------------------------------

  private tickRunning = false;

  async tick(): Promise<void> {
    // The next instant moves on as time passes, not only when the state changes.
    this.sendBackgroundStatus();
    if (this.tickRunning || !this.store.session.state.signedIn) return;
    this.tickRunning = true;
    try {
      const state = this.state;
      const broker = state.brokerType;
      const hash = this.activeSnapshot?.localAccountHash;
      const plan = planSchedulerTick({
        now: this.now(),
        deviceNow: this.options.host.now(),
        locale: state.locale,
        brokerType: broker,
        brokerConnected: this.connected[broker],
        allocations: state.allocations,
        latestSignals: this.latest,
        lastActivationBoundaries: state.lastActivationBoundaryByBroker[broker] ?? {},
        executableStrategyIds: new Set(this.store.session.state.strategies.filter((s) => s.executionAvailable).map((s) => s.id)),
        outcomes: state.automaticRunOutcomes as DomainOutcome[],
        intents: state.intents,
        failedBeforeSubmission: (intent) => failedBeforeSubmission(intent as never),
        localAccountHash: hash,
        accountUnresolved: this.accountUnresolved(),
        preparing: this.preparing,
        approval: this.prepared?.approval ?? null,
        killSwitch: this.killSwitch,
        adoptedPayloadHashes: Object.values(this.adopted).map((s) => s.payloadHash),
        throttle: this.throttle,
      });
      this.throttle = plan.throttle;
      if (Object.keys(plan.boundaryUpdates).length > 0) {
        await this.store.update((s) => ({
          ...s,
          lastActivationBoundaryByBroker: { ...s.lastActivationBoundaryByBroker, [broker]: { ...(s.lastActivationBoundaryByBroker[broker] ?? {}), ...plan.boundaryUpdates } },
        }));
      }
      for (const { outcome, auditLevel } of plan.record) await this.record(outcome, auditLevel);
      if (plan.preparation) await this.prepareScheduledRun(plan.preparation.allocations as RefreshAllocation[], plan.preparation.boundaryIds, plan.preparation.firstAttempt);
      await this.executePreparedRun();
    } finally {
      this.tickRunning = false;
    }
  }

  private accountUnresolved(): boolean {
    return accountHasUnresolvedBatch(this.state.brokerType, this.state.intents, this.activeSnapshot);
  }

  async prepareScheduledRun(due: RefreshAllocation[], keys: string[], firstAttempt: boolean): Promise<void> {
    if (this.preparing) return;
    const state = this.state;
    const broker = state.brokerType;
    const locale = state.locale;
    const label = brokerLabel(broker);
    const strategyIds = sortedTexts(new Set(due.map((a) => a.strategyId)));
    const outcome = (status: "blocked" | "skipped", gateIds: string[], message: string) =>
      this.record({ brokerType: broker, boundaryIds: keys, strategyIds, status, message, gateIds });
    const deadline = boundaryGroupDeadline(keys);
    if (!deadline) return void (await outcome("skipped", ["schedule"], text(locale, "未执行：尾盘执行窗口无效", "Not executed: the pre-close execution window is invalid")));
    if (!this.connected[broker]) return void (await outcome("blocked", ["broker"], text(locale, `未执行：${label} 未连接`, `Not executed: ${label} is not connected`)));
    this.preparing = true;
    this.prepared = null;
    this.stopPolling();
    if (firstAttempt) for (const id of strategyIds) this.options.loadResearch?.(id, true);
    const names = (ids: readonly string[]) => ids.map((id) => this.store.session.state.strategies.find((s) => s.id === id)?.name ?? id);
    // The symbols the run may trade include what the previous adopted signals held: a target
    // dropped since then is sold.
    const previousAdopted = { ...this.adopted };
    try {
      const preflight = await this.refreshExecutionContext(due, "scheduled_preflight", deadline);
      const failure = (refresh: RefreshOutcome<VerifiedSignal> | null, requested: readonly string[], reverification: boolean): { status: "blocked" | "skipped"; gate: string; message: string } | null => {
        if (!refresh) {
          const failed = signalFailureOutcome(names(requested), [], locale, reverification);
          return { status: "skipped", gate: "signal", message: failed.message };
        }
        if (!this.connected[broker])
          return { status: "blocked", gate: "broker", message: text(locale, "未执行：券商连接在执行预检期间中断", "Not executed: the broker connection was lost during execution preflight") };
        if (!refresh.killSwitch)
          return { status: "skipped", gate: "kill-switch", message: text(locale, "未执行：未取得最新执行安全开关状态", "Not executed: the latest execution safety switch state is unavailable") };
        if (refresh.failedStrategyIds.length > 0) {
          const failed = signalFailureOutcome(names(refresh.failedStrategyIds), refresh.failedStrategyIds.map((id) => refresh.failureMessages[id] ?? ""), locale, reverification);
          return { status: failed.status, gate: "signal", message: failed.message };
        }
        const missing = requested.filter((id) => !refresh.signals[id]);
        if (missing.length > 0) {
          const list = names(missing).join(locale === "zh-CN" ? "、" : ", ");
          return { status: "skipped", gate: "signal", message: text(locale, `未执行：缺少已验签目标（${list}）`, `Not executed: verified targets are missing (${list})`) };
        }
        if (!refresh.executionAuthorization)
          return {
            status: "skipped",
            gate: "authorization",
            message: text(locale, "未执行：未取得当前券商账户的签名执行授权", "Not executed: signed execution authorization was not issued for the current broker account"),
          };
        return null;
      };
      const first = failure(preflight, strategyIds, false);
      if (first) return void (await outcome(first.status, [first.gate], first.message));
      const authorizations = [preflight!.executionAuthorization!];
      const allAllocations = this.brokerAllocations();
      const others = allAllocations.filter((a) => !strategyIds.includes(a.strategyId) && this.adopted[a.strategyId]);
      let killSwitch = preflight!.killSwitch;
      const signals: Record<string, VerifiedSignal> = { ...preflight!.signals };
      if (others.length > 0) {
        const reverified = await this.refreshExecutionContext(others, "scheduled_reverification", deadline);
        const again = failure(reverified, others.map((a) => a.strategyId), true);
        if (again) return void (await outcome(again.status, [again.gate], again.message));
        authorizations.push(reverified!.executionAuthorization!);
        killSwitch = reverified!.killSwitch;
        Object.assign(signals, reverified!.signals);
      }
      // A strategy deployed later that has no target yet holds cash; it does not stop this group.
      const cashStrategyIds = cashHoldingStrategyIds({
        allocations: allAllocations,
        brokerType: broker,
        localAccountHash: this.activeSnapshot?.localAccountHash ?? "",
        adoptedStrategyIds: new Set([...Object.keys(signals), ...Object.keys(this.adopted)]),
        intents: this.state.intents,
      });
      const lacking = allAllocations.map((a) => a.strategyId).filter((id) => !(signals[id] ?? this.adopted[id]) && !cashStrategyIds.includes(id));
      if (lacking.length > 0) {
        const ids = lacking.join(", ");
        return void (await outcome("skipped", ["signal"], text(locale, `未执行：其他策略尚无已采用目标（${ids}）`, `Not executed: other strategies have no adopted target (${ids})`)));
      }
      for (const a of allAllocations) {
        const signal = signals[a.strategyId] ?? this.adopted[a.strategyId];
        if (signal) signals[a.strategyId] = signal;
      }
      const executionSymbols = runExecutionSymbols(strategyIds, previousAdopted, preflight!.signals as never);
      let snapshot: Snapshot;
      try {
        snapshot = await this.port(broker).readSnapshot(this.settings(), executionSymbols);
      } catch {
        this.dropConnection(broker);
        return void (await outcome("blocked", ["broker"], text(locale, `未执行：无法刷新 ${label} 账户快照`, `Not executed: unable to refresh the ${label} account snapshot`)));
      }
      this.applyAccountSnapshot(snapshot, Math.max(1, this.quoteRecovery.attempt + 1));
      const plan = planRebalance({
        userId: this.store.session.state.bootstrap?.userId ?? "anonymous",
        brokerType: broker,
        snapshot: this.snapshots[broker] as never,
        signalsByStrategyId: signals,
        allocations: allAllocations,
        executionSymbols,
        riskLimits: { ...DEFAULT_RISK_LIMITS, ...this.state.riskLimits },
        scheduledAt: keys.join("|"),
        cashStrategyIds,
      } as never);
      const executionSession = executionSessionOf(snapshot.marketClock.session, due);
      this.prepared = {
        account: this.snapshots[broker]!,
        allocations: allAllocations as PreparedRun<VerifiedSignal, Snapshot>["allocations"],
        executionAllocations: due as PreparedRun<VerifiedSignal, Snapshot>["allocations"],
        executionAuthorizations: authorizations,
        executionSymbols,
        approval: {
          accountHash: snapshot.localAccountHash,
          boundaryIds: [...keys],
          gateFingerprint: gateFingerprint(killSwitch),
          intentId: plan.intentId,
          signalPayloadHashes: sortedTexts(Object.values(signals).map((s) => s.payloadHash)),
          verifiedAt: this.options.host.now(),
        },
        executionSession,
        plan,
        signalsByStrategyId: signals,
        cashStrategyIds,
      };
    } catch (error) {
      await outcome("blocked", ["broker"], text(locale, `未执行：${errorMessage(error)}`, `Not executed: ${errorMessage(error)}`));
    } finally {
      this.preparing = false;
      this.changed();
    }
  }

  private executionMode(): "scheduled_automatic" | "read_only" {
    return executionModeOf(this.brokerAllocations());
  }

  async executePreparedRun(): Promise<void> {
    const prepared = this.prepared;
    if (!prepared || this.executing || this.preparing || this.executionMode() !== "scheduled_automatic") return;
    if ((prepared.account.accountEnvironment ?? "live") === "live" && !this.options.liveExecutionEnabled) return;
    const valid = isApprovalValid(
      prepared.approval,
      prepared.account.localAccountHash,
      prepared.approval.boundaryIds,
      gateFingerprint(this.killSwitch),
      prepared.plan.intentId,
      Object.values(prepared.signalsByStrategyId).map((s) => s.payloadHash),
      APPROVAL_VALIDITY_MS,
      this.options.host.now(),
    );
    if (!valid) return;
    this.prepared = null;
    this.stopPolling();
    try {
      await this.executors[prepared.account.brokerType].execute(prepared);
    } finally {
      this.changed();
    }
  }

  private failedGates(prepared: PreparedRun<VerifiedSignal, Snapshot>) {
    const result = evaluateGates({
      now: this.now(),
      allocations: prepared.allocations,
      executionAllocations: prepared.executionAllocations,
      executionSession: prepared.executionSession as never,
      account: prepared.account,
      selectedStrategies: this.store.session.state.strategies,
      signalsByStrategyId: prepared.signalsByStrategyId,
      cashStrategyIds: prepared.cashStrategyIds,
      plan: prepared.plan,
      exitSymbols: prepared.executionSymbols,
      killSwitch: this.killSwitch,
      existingIntentIds: existingIntentIds(this.state.intents),
      unresolvedAccountBatch: this.accountUnresolved(),
      authenticated: this.store.session.state.signedIn,
      brokerConnected: this.connected[this.state.brokerType],
      riskLimits: this.state.riskLimits,
      executionMode: this.executionMode(),
      extendedHoursEnabled: this.options.extendedHoursEnabled,
      liveExecutionEnabled: this.options.liveExecutionEnabled,
      clientVersion: CLIENT_VERSION,
      executabilityCheck: (signal, strategyId, now) => executabilityError(signal as VerifiedSignal, strategyId, now),
    });
    return result.gates.filter((gate) => gate.status === "fail");
  }
}

function emptyOutcome(): RefreshOutcome<VerifiedSignal> {
  return { boundaryUpdates: {}, failedStrategyIds: [], failureMessages: {}, killSwitch: null, adopted: {}, latest: {}, issues: {}, signals: {}, skipCount: 0, entries: [] };
}

// Target symbols of the signals and the account's positions inside their allowed instruments.
export function quoteSymbolsOf(signals: ReadonlyArray<{ targetPositions: ReadonlyArray<{ symbol: string }>; allowedInstruments: readonly string[] }>, snapshot: { positions: ReadonlyArray<{ symbol: string }> } | null): string[] {
  const out = new Set<string>();
  const allowed = new Set<string>();
  for (const signal of signals) {
    for (const target of signal.targetPositions) out.add(target.symbol.toUpperCase());
    for (const symbol of signal.allowedInstruments) allowed.add(symbol.toUpperCase());
  }
  for (const position of snapshot?.positions ?? []) if (allowed.has(position.symbol.toUpperCase())) out.add(position.symbol.toUpperCase());
  return [...out].sort();
}
