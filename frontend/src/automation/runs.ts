// The automatic runs: the scheduler tick (every 5 s and on every native tick while someone is
// signed in; the page's own timer sleeps through a stretch in which no tick would decide
// anything, such as the rest of a settled run's day), the preparation of a due group (signal
// refresh, reverification, snapshot, plan and approval), the execution of a prepared run through its broker's executor, and the
// reconciliation of open children that a new snapshot starts.
import type { BrokerType } from "../domain/broker";
import { evaluateGates } from "../domain/gates/gates";
import { existingIntentIds, failedBeforeSubmission } from "../domain/intents";
import { cashHoldingStrategyIds, strategiesWithoutTarget, planRebalance, runExecutionSymbols, DEFAULT_RISK_LIMITS } from "../domain/planner";
import { signalFailureOutcome } from "../domain/scheduler/refresh";
import { APPROVAL_VALIDITY_MS, boundaryGroupDeadline, gateFingerprint, instantOfKey, isApprovalValid, settleOutcomes, sortedTexts } from "../domain/scheduler/runs";
import { brokerLabel, planSchedulerTick } from "../domain/scheduler/tick";
import { startScheduleTicker } from "../domain/scheduler/ticker";
import { executabilityError, exitEvidenceFor, ownedTargetSymbols, type VerifiedSignal } from "../domain/signals";
import { CLIENT_VERSION } from "../config";
import { localeCompare } from "../domain/text";
import type { RefreshPurpose } from "../domain/scheduler/refresh";
import { keyed, written, type StoredText } from "../i18n/stored_text";
import type { AccountSnapshot } from "../types/core";
import type { KillSwitch } from "../types/service";
import type { AutomationContext } from "./context";
import { RunExecutor, errorMessage, type PreparedRun } from "./executor";
import { QuietTicks } from "./quiet_ticks";
import type { RefreshAllocation, RefreshOutcome } from "./refresh";
import { accountHasUnresolvedBatch, executionModeOf, executionSessionOf } from "./workspace_plan";

export const SCHEDULER_TICK_MS = 5_000;

const SETTLED: Promise<void> = Promise.resolve();

type Snapshot = AccountSnapshot;

export interface RunsView {
  preparing: boolean;
  executing: boolean;
  // The intent of the run that executes now.
  runningIntentId: string | null;
  // Per broker, why the last reconciliation of its unresolved batches failed.
  reconcileFailures: Partial<Record<BrokerType, string>>;
}

// What the runs read and change of the other units, handed in by the composition.
export interface RunsInputs {
  // The connections: a run needs its broker connected, and a failed snapshot read ends it.
  connected(broker: BrokerType): boolean;
  dropConnection(broker: BrokerType): void;
  // The account poll: its snapshots, the read a run makes (a poll's read sent at or after the
  // instant answers it; applied tells whether the poll applied it already) handed to it, and its
  // loop stopped while a run prepares or executes.
  activeSnapshot(): AccountSnapshot | null;
  snapshotOf(broker: BrokerType): AccountSnapshot | undefined;
  recoveryAttempt(): number;
  readForRun(broker: BrokerType, symbols: readonly string[], instant: number): Promise<{ snapshot: AccountSnapshot; applied: boolean }>;
  applySnapshot(snapshot: AccountSnapshot, attempt: number): void;
  stopPolling(): void;
  // The signals: those held, the kill switch, and the refresh a preparation asks for.
  adoptedSignals(): Readonly<Record<string, VerifiedSignal>>;
  latestSignals(): Readonly<Record<string, VerifiedSignal>>;
  killSwitch(): KillSwitch | null;
  refreshExecutionContext(allocations: readonly RefreshAllocation[], purpose: RefreshPurpose, deadline: string | null): Promise<RefreshOutcome<VerifiedSignal> | null>;
  // The desktop's tray line: said again at every tick, and how long the last one holds.
  sendBackgroundStatus(): void;
  backgroundStatusUntil(): number | null;
}

export class Runs {
  private readonly executors: Record<BrokerType, RunExecutor<VerifiedSignal, Snapshot>>;
  private prepared: PreparedRun<VerifiedSignal, Snapshot> | null = null;
  private throttle = new Map<string, number>();
  preparing = false;
  private tickRunning = false;
  private stopTicker: (() => void) | null = null;
  // While nothing is due the ticks between instants decide nothing: they are passed over without
  // building anything, as long as what the plan reads is the same objects and the time has not
  // left [from, until).
  private readonly quiet: QuietTicks;
  // The ticker's listeners for changes that may end a quiet stretch it sleeps through.
  private readonly quietListeners = new Set<() => void>();

  constructor(
    private readonly ctx: AutomationContext,
    private readonly inputs: RunsInputs,
  ) {
    this.quiet = new QuietTicks(ctx, inputs);
    const executor = (broker: BrokerType) =>
      new RunExecutor<VerifiedSignal, Snapshot>({
        store: ctx.store,
        broker,
        clock: { now: () => ctx.host.now(), random: () => ctx.host.random() },
        failedGates: (prepared) => failedGates(ctx, inputs, prepared),
        applySnapshot: (snapshot, attempt) => inputs.applySnapshot(snapshot, attempt),
        log: (message, error) => ctx.host.console.error(message, error),
        changed: () => ctx.changed(),
        runner: {
          execute: (prepared, onProgress) =>
            ctx.port(broker).executePlan({
              allocations: prepared.allocations,
              authorizations: prepared.executionAuthorizations,
              executionStrategyIds: sortedTexts(prepared.executionAllocations.map((a) => a.strategyId)),
              executionSymbols: prepared.executionSymbols,
              settings: ctx.settings(),
              snapshot: prepared.account,
              executionSession: prepared.executionSession,
              plan: prepared.plan,
              riskLimits: ctx.state.riskLimits,
              signalsByStrategyId: prepared.signalsByStrategyId,
              cashStrategyIds: prepared.cashStrategyIds,
              exitSignals: prepared.exits?.signals ?? [],
              onProgress,
            }),
          readSnapshot: (symbols) => ctx.port(broker).readSnapshot(ctx.settings(), symbols),
          reconcileOrders: (hash, orders) => ctx.port(broker).reconcileOrders(ctx.settings(), hash, orders),
        },
      });
    this.executors = { ibkr: executor("ibkr"), longbridge: executor("longbridge") };
  }

  get view(): RunsView {
    const reconcileFailures: RunsView["reconcileFailures"] = {};
    for (const broker of ["ibkr", "longbridge"] as const) {
      const failure = this.executors[broker].reconcileFailure;
      if (failure !== null) reconcileFailures[broker] = failure;
    }
    return { preparing: this.preparing, executing: this.executing, runningIntentId: this.runningIntentId, reconcileFailures };
  }

  get runningIntentId(): string | null {
    return this.executors.ibkr.runningIntentId ?? this.executors.longbridge.runningIntentId;
  }

  get executing(): boolean {
    return this.executors.ibkr.executing || this.executors.longbridge.executing;
  }

  // The ticker runs while someone is signed in.
  userChanged(signedIn: boolean): void {
    this.prepared = null;
    this.quiet.forget();
    this.stopTicker?.();
    this.stopTicker = null;
    if (!signedIn) return;
    const { host } = this.ctx;
    // In step with the clock the scheduler judges by, where the host gives it timers for that, so
    // a run is seen as its minute begins.
    const aligned = host.alignedTimers;
    this.stopTicker = startScheduleTicker(SCHEDULER_TICK_MS, () => void this.tick(), {
      listenNativeTick: (handler) => host.listen("vrl://native-schedule-tick", handler),
      setInterval: (handler, ms) => host.setInterval(handler, ms),
      clearInterval: (handle) => host.clearInterval(handle),
      ...(aligned
        ? {
            clock: { ...aligned, now: () => this.ctx.now() },
            quiet: {
              until: () => this.quietUntil(),
              onChange: (listener: () => void) => {
                this.quietListeners.add(listener);
                return () => this.quietListeners.delete(listener);
              },
            },
          }
        : {}),
    });
  }

  // Something the ticks read may have changed: a quiet stretch the ticker sleeps through is
  // judged again, so a change that makes a tick decide something is ticked at the next mark.
  inputsChanged(): void {
    for (const listener of this.quietListeners) listener();
  }

  // Until when the ticks would pass over without deciding anything or changing the tray line.
  private quietUntil(): number | null {
    if (this.tickRunning || !this.ctx.store.session.state.signedIn || !this.stillQuiet()) return null;
    const until = this.quiet.until;
    const tray = this.inputs.backgroundStatusUntil();
    if (until === null || tray === null) return null;
    return Math.min(until, tray);
  }

  // A prepared run is the active broker's and the signed-in user's only.
  dropPrepared(): void {
    this.prepared = null;
  }

  stop(): void {
    this.stopTicker?.();
    this.stopTicker = null;
  }

  reconcile(broker: BrokerType, snapshot: Snapshot): Promise<void> {
    return this.executors[broker].reconcile(snapshot);
  }

  // A tick that has nothing to do answers with this one settled promise: the ticker's calls
  // between instants make nothing, not even a promise, so a hidden page allocates nothing.
  tick(): Promise<void> {
    return this.passesOver() ? SETTLED : this.plannedTick();
  }

  // Every tick says the tray line again (the next instant moves on as time passes, not only when
  // the state changes); one that overlaps a running tick, finds nobody signed in or falls in a
  // quiet stretch goes no further.
  private passesOver(): boolean {
    this.inputs.sendBackgroundStatus();
    return this.tickRunning || !this.ctx.store.session.state.signedIn || this.stillQuiet();
  }

  private async plannedTick(): Promise<void> {
    this.tickRunning = true;
    try {
      const state = this.ctx.state;
      const broker = state.brokerType;
      this.quiet.forget();
      const hash = this.inputs.activeSnapshot()?.localAccountHash;
      const plan = planSchedulerTick({
        now: this.ctx.now(),
        deviceNow: this.ctx.host.now(),
        locale: state.locale,
        brokerType: broker,
        brokerConnected: this.inputs.connected(broker),
        allocations: state.allocations,
        latestSignals: this.inputs.latestSignals(),
        lastActivationBoundaries: state.lastActivationBoundaryByBroker[broker] ?? {},
        executableStrategyIds: this.executableStrategyIds(),
        outcomes: state.automaticRunOutcomes,
        intents: state.intents,
        failedBeforeSubmission,
        localAccountHash: hash,
        accountUnresolved: accountUnresolved(this.ctx, this.inputs),
        preparing: this.preparing,
        approval: this.prepared?.approval ?? null,
        killSwitch: this.inputs.killSwitch(),
        adoptedPayloadHashes: Object.values(this.inputs.adoptedSignals()).map((s) => s.payloadHash),
        throttle: this.throttle,
      });
      this.throttle = plan.throttle;
      this.quiet.note(this.executableStrategyIds());
      // Held in the store at once and saved in order; the preparation does not wait for the disk
      // (the intent's save, which follows these, is the one a run waits for).
      if (Object.keys(plan.boundaryUpdates).length > 0) {
        void this.ctx.store.update((s) => ({
          ...s,
          lastActivationBoundaryByBroker: { ...s.lastActivationBoundaryByBroker, [broker]: { ...(s.lastActivationBoundaryByBroker[broker] ?? {}), ...plan.boundaryUpdates } },
        }));
      }
      if (plan.settle.length > 0) void this.ctx.store.update((s) => ({ ...s, automaticRunOutcomes: settleOutcomes(s.automaticRunOutcomes, plan.settle) }));
      for (const { outcome, auditLevel } of plan.record) void this.ctx.record(outcome, auditLevel);
      if (plan.preparation) await this.prepareScheduledRun(plan.preparation.allocations as RefreshAllocation[], plan.preparation.boundaryIds, plan.preparation.firstAttempt);
      await this.executePreparedRun();
    } finally {
      this.tickRunning = false;
    }
  }

  private executableStrategyIds(): Set<string> {
    return new Set(this.ctx.store.session.state.strategies.filter((s) => s.executionAvailable).map((s) => s.id));
  }

  private stillQuiet(): boolean {
    return this.prepared === null && !this.preparing && this.quiet.holds();
  }

  async prepareScheduledRun(due: RefreshAllocation[], keys: string[], firstAttempt: boolean): Promise<void> {
    if (this.preparing) return;
    const state = this.ctx.state;
    const broker = state.brokerType;
    const locale = state.locale;
    const label = brokerLabel(broker);
    const strategyIds = sortedTexts(new Set(due.map((a) => a.strategyId)));
    const outcome = (status: "blocked" | "skipped", gateIds: string[], text: StoredText) =>
      this.ctx.record({ brokerType: broker, boundaryIds: keys, strategyIds, status, ...written(text, locale), gateIds });
    const deadline = boundaryGroupDeadline(keys);
    const t = keyed.run;
    if (!deadline) return void (await outcome("skipped", ["schedule"], t("preCloseWindowInvalid")));
    if (!this.inputs.connected(broker)) return void (await outcome("blocked", ["broker"], t("notConnected", label)));
    this.preparing = true;
    this.prepared = null;
    this.inputs.stopPolling();
    if (firstAttempt) for (const id of strategyIds) this.ctx.options.loadResearch?.(id, true);
    // Strategies are named as the user knows them: the service's name, else the allocation's.
    const names = (ids: readonly string[]) =>
      ids.map((id) => this.ctx.store.session.state.strategies.find((s) => s.id === id)?.name ?? (state.allocations.find((a) => a.strategyId === id)?.strategyName || id));
    // The symbols the run may trade include what the previous adopted signals held: a target
    // dropped since then is sold.
    const previousAdopted = { ...this.inputs.adoptedSignals() };
    try {
      const preflight = await this.inputs.refreshExecutionContext(due, "scheduled_preflight", deadline);
      const failure = (refresh: RefreshOutcome<VerifiedSignal> | null, requested: readonly string[], reverification: boolean): { status: "blocked" | "skipped"; gate: string; text: StoredText } | null => {
        if (!refresh) {
          const failed = signalFailureOutcome(names(requested), [], locale, reverification);
          return { status: "skipped", gate: "signal", text: failed.text };
        }
        if (!this.inputs.connected(broker)) return { status: "blocked", gate: "broker", text: t("connectionLost") };
        if (!refresh.killSwitch) return { status: "skipped", gate: "kill-switch", text: t("killSwitchUnavailable") };
        if (refresh.failedStrategyIds.length > 0) {
          const failed = signalFailureOutcome(names(refresh.failedStrategyIds), refresh.failedStrategyIds.map((id) => refresh.failureMessages[id] ?? ""), locale, reverification);
          return { status: failed.status, gate: "signal", text: failed.text };
        }
        const missing = requested.filter((id) => !refresh.signals[id]);
        if (missing.length > 0) return { status: "skipped", gate: "signal", text: t("verifiedTargetsMissing", names(missing)) };
        if (!refresh.executionAuthorization) return { status: "skipped", gate: "authorization", text: t("authorizationMissing") };
        return null;
      };
      const first = failure(preflight, strategyIds, false);
      if (first) return void (await outcome(first.status, [first.gate], first.text));
      const authorizations = [preflight!.executionAuthorization!];
      const allAllocations = this.ctx.brokerAllocations();
      const others = allAllocations.filter((a) => !strategyIds.includes(a.strategyId) && this.inputs.adoptedSignals()[a.strategyId]);
      let killSwitch = preflight!.killSwitch;
      const signals: Record<string, VerifiedSignal> = { ...preflight!.signals };
      if (others.length > 0) {
        const reverified = await this.inputs.refreshExecutionContext(others, "scheduled_reverification", deadline);
        const again = failure(reverified, others.map((a) => a.strategyId), true);
        if (again) return void (await outcome(again.status, [again.gate], again.text));
        authorizations.push(reverified!.executionAuthorization!);
        killSwitch = reverified!.killSwitch;
        Object.assign(signals, reverified!.signals);
      }
      // A strategy deployed later that has no target yet holds cash; it does not stop this group.
      const holders = {
        allocations: allAllocations,
        brokerType: broker,
        localAccountHash: this.inputs.activeSnapshot()?.localAccountHash ?? "",
        adoptedStrategyIds: new Set([...Object.keys(signals), ...Object.keys(this.inputs.adoptedSignals())]),
        intents: this.ctx.state.intents,
      };
      const cashStrategyIds = cashHoldingStrategyIds(holders);
      const lacking = strategiesWithoutTarget(holders);
      if (lacking.length > 0) return void (await outcome("skipped", ["signal"], t("otherStrategiesWithoutTarget", names(lacking))));
      for (const a of allAllocations) {
        const signal = signals[a.strategyId] ?? this.inputs.adoptedSignals()[a.strategyId];
        if (signal) signals[a.strategyId] = signal;
      }
      // With what the due strategies still own of their kept signals' targets: the signal adopted
      // before this refresh may already be one that no longer names them (adopted by an earlier
      // refresh, or before the page was loaded again).
      const owned = ownedTargetSymbols(this.ctx.state.exitEvidenceByBroker[broker] ?? {}, strategyIds);
      const executionSymbols = [...new Set([...runExecutionSymbols(strategyIds, previousAdopted, preflight!.signals), ...owned])].sort(localeCompare);
      let snapshot: Snapshot;
      let applied: boolean;
      try {
        ({ snapshot, applied } = await this.inputs.readForRun(broker, executionSymbols, Math.min(...keys.map((key) => instantOfKey(key)!))));
      } catch {
        this.inputs.dropConnection(broker);
        return void (await outcome("blocked", ["broker"], t("snapshotUnavailable", label)));
      }
      if (!applied) this.inputs.applySnapshot(snapshot, Math.max(1, this.inputs.recoveryAttempt() + 1));
      const plan = planRebalance({
        userId: this.ctx.store.session.state.bootstrap?.userId ?? "anonymous",
        brokerType: broker,
        snapshot: this.inputs.snapshotOf(broker) ?? null,
        signalsByStrategyId: signals,
        allocations: allAllocations,
        executionSymbols,
        riskLimits: { ...DEFAULT_RISK_LIMITS, ...this.ctx.state.riskLimits },
        scheduledAt: keys.join("|"),
        cashStrategyIds,
      });
      const executionSession = executionSessionOf(snapshot.marketClock.session, due);
      // Only the due strategies' signals back an order, and only their earlier signals prove an exit.
      const dueSignals = Object.fromEntries(strategyIds.filter((id) => signals[id]).map((id) => [id, signals[id]!]));
      const exits = exitEvidenceFor(this.ctx.state.exitEvidenceByBroker[broker] ?? {}, dueSignals, executionSymbols);
      this.prepared = {
        account: this.inputs.snapshotOf(broker)!,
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
          verifiedAt: this.ctx.host.now(),
        },
        executionSession,
        plan,
        signalsByStrategyId: signals,
        cashStrategyIds,
        exits,
      };
    } catch (error) {
      await outcome("blocked", ["broker"], t("notExecuted", errorMessage(error)));
    } finally {
      this.preparing = false;
      this.ctx.changed();
    }
  }

  async executePreparedRun(): Promise<void> {
    const prepared = this.prepared;
    if (!prepared || this.executing || this.preparing || executionModeOf(this.ctx.brokerAllocations()) !== "scheduled_automatic") return;
    if ((prepared.account.accountEnvironment ?? "live") === "live" && !this.ctx.options.liveExecutionEnabled) return;
    const valid = isApprovalValid(
      prepared.approval,
      prepared.account.localAccountHash,
      prepared.approval.boundaryIds,
      gateFingerprint(this.inputs.killSwitch()),
      prepared.plan.intentId,
      Object.values(prepared.signalsByStrategyId).map((s) => s.payloadHash),
      APPROVAL_VALIDITY_MS,
      this.ctx.host.now(),
    );
    if (!valid) return;
    this.prepared = null;
    this.inputs.stopPolling();
    try {
      await this.executors[prepared.account.brokerType].execute(prepared);
    } finally {
      this.ctx.changed();
    }
  }
}

function accountUnresolved(ctx: AutomationContext, inputs: RunsInputs): boolean {
  return accountHasUnresolvedBatch(ctx.state.brokerType, ctx.state.intents, inputs.activeSnapshot());
}

// The gates that fail for a prepared run now. They read the shared context and the runs' inputs,
// never the runs' own state: the executor asks them just before it sends.
function failedGates(ctx: AutomationContext, inputs: RunsInputs, prepared: PreparedRun<VerifiedSignal, Snapshot>) {
  const result = evaluateGates({
    now: ctx.now(),
    allocations: prepared.allocations,
    executionAllocations: prepared.executionAllocations,
    executionSession: prepared.executionSession,
    account: prepared.account,
    selectedStrategies: ctx.store.session.state.strategies,
    signalsByStrategyId: prepared.signalsByStrategyId,
    cashStrategyIds: prepared.cashStrategyIds,
    plan: prepared.plan,
    // Only an exit an earlier signal proves: the core refuses any other.
    exitSymbols: prepared.exits?.symbols ?? [],
    killSwitch: inputs.killSwitch(),
    existingIntentIds: existingIntentIds(ctx.state.intents),
    unresolvedAccountBatch: accountUnresolved(ctx, inputs),
    authenticated: ctx.store.session.state.signedIn,
    brokerConnected: inputs.connected(ctx.state.brokerType),
    riskLimits: ctx.state.riskLimits,
    executionMode: executionModeOf(ctx.brokerAllocations()),
    extendedHoursEnabled: ctx.options.extendedHoursEnabled,
    liveExecutionEnabled: ctx.options.liveExecutionEnabled,
    clientVersion: CLIENT_VERSION,
    executabilityCheck: (signal, strategyId, now, held) => executabilityError(signal as VerifiedSignal, strategyId, now, held),
  });
  return result.gates.filter((gate) => gate.status === "fail");
}
