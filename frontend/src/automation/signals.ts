// The signals the page holds: the refresh of the service's execution context (shared between
// equal concurrent calls), the adopted and latest signals with their issues, the kill switch and
// the service clock it sets, the refresh after sign-in or a change of how allocations run, the
// workspace's manual refresh, and the pre-close refresh.
import { UnverifiedSignalError, VentorelApiError } from "../api/service";
import type { BrokerType } from "../domain/broker";
import { mergeRunLogs } from "../domain/run-logs";
import { refreshMerges, storeAdoptedSignals, type RefreshPurpose } from "../domain/scheduler/refresh";
import { attemptedKeys, boundaryKey, openOutcomeIdsNaming, settleOutcomes, sortedTexts } from "../domain/scheduler/runs";
import { parseInstant, type RefreshRequest } from "../domain/scheduler/schedule";
import { passedInstant } from "../domain/scheduler/tick";
import { failedBeforeSubmission } from "../domain/intents";
import { heldSymbols, recordExitEvidence, signalEnvelope, type VerifiedSignal } from "../domain/signals";
import { formatInstant } from "../domain/time";
import { keyed, stored, written, type StoredText } from "../i18n/stored_text";
import { addAuditEvent, auditEvent, type LocalState } from "../state/local_state";
import { updateSymbolOwnership } from "../state/operations";
import type { AccountSnapshot } from "../types/core";
import type { KillSwitch } from "../types/service";
import type { AutomationContext } from "./context";
import { errorMessage } from "./executor";
import { PreCloseRefresh } from "./pre_close";
import { allocationsRefreshKey, contextItems, failedBatch, issueStored, readContext, refreshKey, SharedRequests, type RefreshAllocation, type RefreshOutcome } from "./refresh";

export type SignalIssue = { message: string; status: number | null };

export interface SignalsView {
  adopted: Record<string, VerifiedSignal>;
  latest: Record<string, VerifiedSignal>;
  issues: Record<string, SignalIssue>;
  // `unverifiedStrategyIds`: the strategies whose signal in the answer did not verify; the request
  // itself completed.
  batchIssue: { affectedStrategyIds: string[]; message: string; status: number | null; unverifiedStrategyIds?: string[] } | null;
  killSwitch: KillSwitch | null;
  refreshingSignals: boolean;
}

// A verified signal as the core takes it for evidence: its canonical text with its signature.
function emptyOutcome(): RefreshOutcome<VerifiedSignal> {
  return { boundaryUpdates: {}, failedStrategyIds: [], failureMessages: {}, killSwitch: null, adopted: {}, latest: {}, issues: {}, signals: {}, entries: [] };
}

// What the signals read of the other units, handed in by the composition: the broker's last
// snapshot, whose account the service is asked about and whose holdings keep exit evidence.
export interface SignalsInputs {
  snapshotOf(broker: BrokerType): AccountSnapshot | undefined;
}

export class Signals {
  adopted: Record<string, VerifiedSignal> = {};
  latest: Record<string, VerifiedSignal> = {};
  private issues: Record<string, SignalIssue> = {};
  private batchIssue: SignalsView["batchIssue"] = null;
  // The strategies whose signal in the service's last complete answer did not verify: a later
  // request that does not complete leaves that known, until an answer brings a good signal.
  private unverified = new Set<string>();
  killSwitch: KillSwitch | null = null;
  private refreshingSignals = false;
  private readonly shared = new SharedRequests<RefreshOutcome<VerifiedSignal> | null>();
  private allocationsKey = "";
  private readonly preClose: PreCloseRefresh<RefreshAllocation>;

  constructor(
    private readonly ctx: AutomationContext,
    private readonly inputs: SignalsInputs,
  ) {
    const { host } = ctx;
    this.preClose = new PreCloseRefresh<RefreshAllocation>({
      listenNativeTick: (handler) => host.listen("vrl://native-schedule-tick", handler),
      setInterval: (handler, ms) => host.setInterval(handler, ms),
      clearInterval: (handle) => host.clearInterval(handle),
      ...(host.alignedTimers ? { clock: { ...host.alignedTimers, now: () => ctx.now() } } : {}),
      now: () => ctx.now(),
      refresh: (allocations) => this.refreshExecutionContext(allocations, "automatic", null, false, true),
      log: (message, error) => host.console.error(message, error),
    });
  }

  get view(): SignalsView {
    return { adopted: this.adopted, latest: this.latest, issues: this.issues, batchIssue: this.batchIssue, killSwitch: this.killSwitch, refreshingSignals: this.refreshingSignals };
  }

  // The active broker changed: the signals held become that broker's adopted ones.
  brokerChanged(): void {
    this.adopted = { ...(this.ctx.state.activeSignalsByBroker[this.ctx.state.brokerType] ?? {}) };
    this.latest = {};
    this.issues = {};
  }

  // Someone signed in (the bootstrap's kill switch and the broker's adopted signals are taken)
  // or nobody is signed in any more (what the service said is forgotten).
  userChanged(signedIn: boolean): void {
    if (!signedIn) {
      this.adopted = {};
      this.latest = {};
      this.issues = {};
      this.batchIssue = null;
      this.unverified.clear();
      this.killSwitch = null;
      return;
    }
    const killSwitch = this.ctx.store.session.state.bootstrap?.killSwitch;
    if (killSwitch) this.killSwitch = killSwitch;
    this.adopted = { ...(this.ctx.state.activeSignalsByBroker[this.ctx.state.brokerType] ?? {}) };
  }

  // The broker's account changed: nothing adopted for the old one is used.
  forgetAdopted(): void {
    this.adopted = {};
    this.issues = {};
    this.unverified.clear();
  }

  // Called on every change. After sign-in and whenever the allocations change how they run, every
  // allocation of the broker is refreshed once; the pre-close refresh follows the allocations.
  update(user: string | null): void {
    const allocations = this.ctx.brokerAllocations();
    this.preClose.update(user !== null, allocations, this.ctx.state.brokerType);
    if (user === null) {
      this.allocationsKey = "";
      return;
    }
    // Another account of the broker (a Longbridge one after every new authorization) has lost
    // what was recorded for the old one, boundaries included: its allocations are refreshed once
    // so that each records its baseline, or none would ever be due again.
    const broker = this.ctx.state.brokerType;
    const key = `${allocationsRefreshKey(user, broker, allocations)}|${this.ctx.state.accountHashByBroker[broker] ?? ""}`;
    if (key === this.allocationsKey) return;
    this.allocationsKey = key;
    void this.refreshExecutionContext(allocations, "automatic", null);
  }

  stop(): void {
    this.preClose.stop();
  }

  // `preClose`: the pre-close refresh, which merges what it brings into what is held.
  refreshExecutionContext(allocations: readonly RefreshAllocation[], purpose: RefreshPurpose, deadline: string | null, verbose = false, preClose = false): Promise<RefreshOutcome<VerifiedSignal> | null> {
    const broker = this.ctx.state.brokerType;
    const key = refreshKey(purpose, broker, deadline, allocations) + (preClose ? "|pre_close" : "");
    return this.shared.run(key, () => this.refreshOnce(allocations, purpose, deadline, broker, verbose, preClose));
  }

  // The workspace's refresh: every allocation of the broker, verbose, with their research.
  async refreshSignals(): Promise<void> {
    if (this.refreshingSignals) return;
    this.refreshingSignals = true;
    this.ctx.changed();
    try {
      const allocations = this.ctx.brokerAllocations();
      for (const id of new Set(allocations.map((a) => a.strategyId))) this.ctx.options.loadResearch?.(id, true);
      await this.refreshExecutionContext(allocations, "manual", null, true);
    } finally {
      this.refreshingSignals = false;
      this.ctx.changed();
    }
  }

  private takeKillSwitch(killSwitch: KillSwitch): void {
    this.killSwitch = killSwitch;
    const checked = Date.parse(killSwitch.checkedAt);
    if (Number.isFinite(checked)) this.ctx.clockOffsetMs = checked - this.ctx.host.now();
  }

  // An instant that passed with no run whose boundary this refresh records (the tick did not
  // meet it first) reads as the tick would have left it: missed, or its refusal settled.
  private recordPassedInstants(next: LocalState, before: LocalState, broker: BrokerType, requests: Readonly<Record<string, RefreshRequest>>, updates: Readonly<Record<string, string>>): LocalState {
    const held = before.lastActivationBoundaryByBroker[broker] ?? {};
    const recordedAlready = (strategyId: string, boundaryId: string) => {
      const recorded = parseInstant(held[strategyId]);
      const instant = parseInstant(boundaryId);
      return recorded !== null && instant !== null && recorded >= instant;
    };
    const passed = Object.entries(updates).filter(([id, boundary]) => requests[id]?.action === "skip" && !recordedAlready(id, boundary));
    if (passed.length === 0) return next;
    const attempted = attemptedKeys(next.automaticRunOutcomes, broker, next.intents, failedBeforeSubmission);
    let state = next;
    for (const [strategyId, boundaryId] of passed) {
      const outcomes = state.automaticRunOutcomes;
      const instant = passedInstant(outcomes, broker, strategyId, boundaryId, attempted, state.locale);
      if ("missed" in instant) state = this.ctx.withOutcome(state, instant.missed);
      else {
        const settled = settleOutcomes(outcomes, instant.settle.map((id) => ({ id, ...written(keyed.scheduler("unfinished"), state.locale) })));
        state = { ...state, automaticRunOutcomes: settled };
      }
    }
    return state;
  }

  private async refreshOnce(allocations: readonly RefreshAllocation[], purpose: RefreshPurpose, deadline: string | null, broker: BrokerType, verbose: boolean, preClose: boolean): Promise<RefreshOutcome<VerifiedSignal> | null> {
    const { ctx } = this;
    const desktop = ctx.store.session.clients.desktop;
    const ids = sortedTexts(new Set(allocations.map((a) => a.strategyId)));
    const at = formatInstant(ctx.host.now());
    if (ids.length === 0) {
      this.adopted = {};
      this.issues = {};
      let killSwitch: KillSwitch;
      try {
        killSwitch = await desktop.killSwitch();
      } catch (error) {
        await ctx.store.session.handleApiError(error);
        return null;
      }
      this.takeKillSwitch(killSwitch);
      ctx.changed();
      return { ...emptyOutcome(), killSwitch };
    }
    const started = ids.map((strategyId) => ({ strategyId, brokerType: broker, at, type: "signal_refresh_started" as const, level: "info" as const, details: { purpose } }));
    void ctx.appendRunLogs(started);
    const lastBoundaries = ctx.state.lastActivationBoundaryByBroker[broker] ?? {};
    const attempted = attemptedKeys(ctx.state.automaticRunOutcomes, broker, ctx.state.intents, failedBeforeSubmission);
    const { items, requests } = contextItems(allocations, purpose, lastBoundaries, this.adopted, attempted, ctx.now());
    let outcome: RefreshOutcome<VerifiedSignal>;
    // The strategies the service answered for without an issue.
    let served = 0;
    try {
      const context = await desktop.executionContext(items, {
        accountHash: this.inputs.snapshotOf(broker)?.localAccountHash ?? null,
        ...(deadline ? { deadline } : {}),
      });
      outcome = readContext(context, requests, this.adopted, broker, at, purpose);
      served = new Set(context.results.filter((r) => ids.includes(r.strategyId) && !("issue" in r)).map((r) => r.strategyId)).size;
    } catch (error) {
      if (await ctx.store.session.handleApiError(error)) return null;
      const message = errorMessage(error);
      const status = error instanceof VentorelApiError ? error.status : null;
      if (error instanceof UnverifiedSignalError) for (const f of error.failures) this.unverified.add(f.strategyId);
      const unverified = sortedTexts(new Set(ids.filter((id) => this.unverified.has(id))));
      this.batchIssue = { affectedStrategyIds: ids, message, status, ...(unverified.length > 0 ? { unverifiedStrategyIds: unverified } : {}) };
      outcome = failedBatch<VerifiedSignal>(ids, message, this.killSwitch, broker, at);
      void ctx.appendRunLogs(outcome.entries);
      if (verbose) void ctx.auditText(stored("run.signalRefreshFailed", issueStored({ message, status: null })), "warn");
      ctx.changed();
      return outcome;
    }
    this.batchIssue = null;
    for (const id of ids) this.unverified.delete(id);
    const merge = refreshMerges(purpose, preClose);
    if (outcome.killSwitch) this.takeKillSwitch(outcome.killSwitch);
    this.adopted = storeAdoptedSignals(this.adopted, outcome.adopted, ids, merge);
    this.latest = merge ? { ...this.latest, ...outcome.latest } : { ...outcome.latest };
    const issues = merge ? { ...this.issues } : {};
    for (const id of ids) delete issues[id];
    this.issues = { ...issues, ...outcome.issues };
    const adopted = this.adopted;
    const snapshot = this.inputs.snapshotOf(broker);
    // Held in the store at once and saved in order: the caller does not wait for the disk.
    void ctx.store.update((state) => {
      const boundaries = { ...(state.lastActivationBoundaryByBroker[broker] ?? {}), ...outcome.boundaryUpdates };
      // A baseline ends whatever was still open at its instant (an allocation removed and deployed
      // again, a user signed in again, within a refused instant's grace): it is never run.
      const baselines = new Set(Object.entries(outcome.boundaryUpdates).filter(([id]) => requests[id]?.action === "baseline").map(([id, boundary]) => boundaryKey(id, boundary)));
      const outcomes = state.automaticRunOutcomes;
      const settled = baselines.size === 0 ? outcomes : settleOutcomes(outcomes, openOutcomeIdsNaming(outcomes, broker, baselines).map((id) => ({ id, ...written(keyed.scheduler("unfinished"), state.locale) })));
      let next: LocalState = {
        ...state,
        activeSignalsByBroker: { ...state.activeSignalsByBroker, [broker]: adopted },
        lastActivationBoundaryByBroker: { ...state.lastActivationBoundaryByBroker, [broker]: boundaries },
        automaticRunOutcomes: settled,
        strategyRunLogs: mergeRunLogs(state.strategyRunLogs, ctx.entries(outcome.entries)),
      };
      if (snapshot) {
        const current = state.symbolOwnershipByBroker[broker] ?? [];
        const ownership = updateSymbolOwnership(snapshot, state.allocations, broker, current, adopted, at);
        if (ownership !== current) next = { ...next, symbolOwnershipByBroker: { ...next.symbolOwnershipByBroker, [broker]: ownership } };
      }
      // The signals adopted before this refresh first (a state saved before evidence was kept
      // has them only there), then the new ones; without a snapshot nothing is forgotten.
      const recorded = state.exitEvidenceByBroker[broker];
      const kept = recorded ?? {};
      const before = recorded ? kept : recordExitEvidence(kept, state.activeSignalsByBroker[broker] ?? {}, signalEnvelope, null);
      // A baseline adopts the signal in force at its instant only to know where the strategy
      // stands: the account's shares were not traded on it (a new account, a new deploy), so it
      // proves no exit.
      const proving = Object.fromEntries(Object.entries(adopted).filter(([id]) => requests[id]?.action !== "baseline"));
      const evidence = recordExitEvidence(before, proving, signalEnvelope, snapshot ? heldSymbols(snapshot.positions) : null);
      if (evidence !== kept) next = { ...next, exitEvidenceByBroker: { ...next.exitEvidenceByBroker, [broker]: evidence } };
      next = this.recordPassedInstants(next, state, broker, requests, outcome.boundaryUpdates);
      if (verbose) {
        const keep = (text: StoredText, level: "info" | "warn") => auditEvent(ctx.clock, written(text, state.locale).message, level, text);
        let events = addAuditEvent(next.auditEvents, keep(keyed.audit("fetchedSignals", served, ids.length), served === ids.length ? "info" : "warn"));
        // Each issue names its strategy as the user knows it.
        const nameOf = (id: string) => ctx.store.session.state.strategies.find((s) => s.id === id)?.name ?? (state.allocations.find((a) => a.strategyId === id)?.strategyName || id);
        for (const [id, issue] of Object.entries(outcome.issues)) events = addAuditEvent(events, keep(stored("run.signalIssue", nameOf(id), issueStored(issue)), "warn"));
        next = { ...next, auditEvents: events };
      }
      return next;
    });
    ctx.changed();
    return outcome;
  }
}
