// The execution of a prepared run and the reconciliation of open children: the only code that
// turns a plan into broker commands, so every step that could send an order waits for the one
// before it to have been recorded.
import type { BrokerType } from "../domain/broker";
import {
  addIntent,
  applyCommandError,
  applyProgress,
  applyReceipt,
  applyReconciliationEvidence,
  createIntent,
  isActiveStatus,
  isUsableIntent,
  ordersToReconcile,
  type ExecutionIntent,
  type IntentSnapshot,
  type ProgressMessage,
  type ReconcileOrder,
} from "../domain/intents";
import type { PlanAllocation, PlanSignal, RebalancePlan } from "../domain/planner";
import type { IntentSignal } from "../domain/intents";

type IntentSignalFields = IntentSignal;
import { createRunLogEntry, mergeRunLogs, type NewEntry } from "../domain/run-logs";
import { recordAutomaticRunOutcome, type OutcomeInput } from "../domain/scheduler/runs";
import type { RunApproval } from "../domain/scheduler/inputs";
import { brokerLabel } from "../domain/scheduler/tick";
import { formatInstant } from "../domain/time";
import { FILL_TIMEOUT_SECONDS } from "../domain/gates/pacing";
import type { RunExitEvidence } from "../domain/signals";
import type { GateText } from "../i18n/gates";
import { gateRefusal, keyed, written, type StoredText } from "../i18n/stored_text";
import type { Locale } from "../i18n/locale";
import { addAuditEvent, SAVE_FAILED, type AuditLevel, type LocalState } from "../state/local_state";
import type {
  AccountSnapshot,
  ExecutionReceipt,
  OrderReconciliation,
  SignedExecutionAuthorizationInput,
  TradingSession,
} from "../types/core";
import {
  errorResult,
  noTradeMessage,
  orderEntries,
  planEntries,
  receiptResult,
  runTexts,
  tradesAnything,
  type RunContext,
  type RunOutcome,
} from "./run_results";

export type RunApprovalRecord = RunApproval;

// What the executor reads of an account snapshot of either broker (Longbridge accounts may leave
// the environment out: they are live).
export type RunAccount = IntentSnapshot & Partial<Pick<AccountSnapshot, "accountEnvironment">>;

export interface PreparedRun<S, A extends RunAccount = RunAccount> {
  account: A;
  allocations: PlanAllocation[];
  executionAllocations: PlanAllocation[];
  executionAuthorizations: SignedExecutionAuthorizationInput[];
  executionSymbols: string[];
  approval: RunApprovalRecord;
  executionSession: Exclude<TradingSession, "closed">;
  plan: RebalancePlan;
  signalsByStrategyId: Record<string, S>;
  // Taking-part strategies without a target yet, planned as holding cash.
  cashStrategyIds?: string[];
  // The run's exits that a kept earlier signal proves, and those signals (the request's exit signals).
  exits?: RunExitEvidence;
}

export type FailedGate = GateText;

// What the executor needs of the page store: the record and a change that answers whether its
// durable save (with the audit snapshot) finished.
export interface RunStore {
  readonly state: LocalState;
  update(change: (state: LocalState) => LocalState): Promise<boolean>;
}

// The broker commands of one run, with the core's records as the command map gives them.
export interface BrokerRunner<S, A extends RunAccount> {
  execute(prepared: PreparedRun<S, A>, onProgress: (progress: ProgressMessage) => void): Promise<ExecutionReceipt>;
  readSnapshot(symbols: readonly string[]): Promise<A>;
  reconcileOrders(localAccountHash: string, orders: readonly ReconcileOrder[]): Promise<OrderReconciliation[]>;
}

export interface ExecutorDeps<S, A extends RunAccount> {
  store: RunStore;
  broker: BrokerType;
  runner: BrokerRunner<S, A>;
  clock: { now(): number; random(): number };
  // The gates that fail for this run now; empty when it may go ahead.
  failedGates: (prepared: PreparedRun<S, A>) => FailedGate[];
  applySnapshot: (snapshot: A, attempt: number) => void;
  log?: (message: string, error?: unknown) => void;
  // The executor's own view changed (a reconciliation failed or answered again).
  changed?: () => void;
}

function strategyIdsOfKeys(keys: readonly string[]): string[] {
  return [...new Set(keys.map((key) => key.slice(0, key.lastIndexOf("@"))))].sort();
}

export class RunExecutor<S extends PlanSignal & IntentSignalFields, A extends RunAccount> {
  executing = false;
  // The intent of the run that executes, from its save to its receipt or error.
  runningIntentId: string | null = null;
  // Why the last reconciliation of the account's open children failed, until one answers.
  reconcileFailure: string | null = null;
  private readonly deps: ExecutorDeps<S, A>;

  constructor(deps: ExecutorDeps<S, A>) {
    this.deps = deps;
  }

  private get locale(): Locale {
    return this.deps.store.state.locale;
  }

  private now(): string {
    return formatInstant(this.deps.clock.now());
  }

  private entries(fresh: readonly NewEntry[]) {
    const now = this.deps.clock.now();
    return fresh.map((entry) => createRunLogEntry(entry, now, this.deps.clock.random));
  }

  // The outcome of the group, with the run-log entries and audit event it brings.
  private outcomeChange(state: LocalState, prepared: PreparedRun<S, A>, outcome: RunOutcome & { gateIds?: string[] }, at?: string): LocalState {
    const input: OutcomeInput = {
      brokerType: this.deps.broker,
      boundaryIds: prepared.approval.boundaryIds,
      strategyIds: strategyIdsOfKeys(prepared.approval.boundaryIds),
      status: outcome.status,
      message: outcome.message,
      ...(outcome.text ? { text: outcome.text } : {}),
      gateIds: outcome.gateIds ?? [],
      recordedAt: at,
    };
    const recorded = recordAutomaticRunOutcome(state.automaticRunOutcomes, input, this.deps.clock.now(), outcome.auditLevel);
    let auditEvents = state.auditEvents;
    if (recorded.audit) auditEvents = addAuditEvent(auditEvents, this.auditOf(recorded.audit.message, recorded.audit.level, recorded.audit.at, recorded.audit.text));
    return {
      ...state,
      automaticRunOutcomes: recorded.outcomes,
      strategyRunLogs: mergeRunLogs(state.strategyRunLogs, this.entries(recorded.runLogs)),
      auditEvents,
    };
  }

  private auditOf(message: string, level: AuditLevel, at?: string, text?: StoredText) {
    const suffix = Math.floor(this.deps.clock.random() * 0x1_0000_0000).toString(16).padStart(8, "0");
    return { id: `audit_${this.deps.clock.now()}_${suffix}`, at: at ?? this.now(), level, message, ...(text ? { text } : {}) };
  }

  private updateIntent(id: string, change: (intent: ExecutionIntent) => ExecutionIntent): (state: LocalState) => LocalState {
    return (state) => ({ ...state, intents: state.intents.map((intent) => (isUsableIntent(intent) && intent.id === id ? change(intent) : intent)) });
  }

  // Runs the prepared run to its receipt. Returns without sending when a gate fails, the plan
  // trades nothing or the intent could not be stored.
  async execute(prepared: PreparedRun<S, A>): Promise<void> {
    const { store } = this.deps;
    const locale = this.locale;
    const failed = this.deps.failedGates(prepared);
    if (failed.length > 0) {
      await store.update((state) =>
        this.outcomeChange(state, prepared, {
          status: "blocked",
          ...written(gateRefusal(failed), locale),
          auditLevel: "warn",
          gateIds: failed.map((gate) => gate.id),
        }),
      );
      return;
    }
    const plan = prepared.plan;
    if (!tradesAnything(plan.rows)) {
      await store.update((state) =>
        this.outcomeChange(state, prepared, { status: "no_trade", ...noTradeMessage(plan.rows, store.state.riskLimits, locale), auditLevel: "info" }),
      );
      return;
    }
    const startedAt = this.now();
    const contributing = new Set<string>(prepared.executionAllocations.map((a) => a.strategyId));
    for (const row of plan.rows) for (const c of row.strategyContributions) contributing.add(c.strategyId);
    const intentAllocations = prepared.allocations.filter((a) => contributing.has(a.strategyId));
    const intent = createIntent({
      plan,
      allocations: intentAllocations,
      brokerType: this.deps.broker,
      executionSession: prepared.executionSession,
      snapshot: prepared.account,
      riskLimits: store.state.riskLimits,
      signalsByStrategyId: prepared.signalsByStrategyId,
      startedAt,
    });
    const run: RunContext = { intentId: intent.id, brokerType: this.deps.broker, strategyIds: intent.strategyContributions.map((c) => c.strategyId), orderCount: intent.children.length };
    this.executing = true;
    this.runningIntentId = intent.id;
    try {
      const preparing = runTexts.preparing(locale, this.deps.broker);
      const saved = await store.update((state) => {
        const next = this.outcomeChange(state, prepared, { status: "preparing", ...preparing, auditLevel: "info" }, startedAt);
        return {
          ...next,
          intents: addIntent(state.intents, intent),
          strategyRunLogs: mergeRunLogs(next.strategyRunLogs, this.entries(planEntries(run, plan, startedAt))),
        };
      });
      if (!saved) {
        // An intent that never reached the disk cannot guard the account against a second run:
        // nothing is sent and the intent leaves the ledger again.
        await store.update((state) => ({
          ...this.outcomeChange(state, prepared, {
            status: "blocked",
            ...runTexts.saveFailed(locale, SAVE_FAILED),
            auditLevel: "error",
            gateIds: ["execution"],
          }),
          intents: state.intents.filter((held) => held !== intent),
        }));
        return;
      }
      await this.send(prepared, run, locale);
    } finally {
      this.executing = false;
      this.runningIntentId = null;
    }
  }

  private async send(prepared: PreparedRun<S, A>, run: RunContext, locale: Locale): Promise<void> {
    const { store, runner } = this.deps;
    let progressSeen = false;
    try {
      const receipt = await runner.execute(prepared, (progress) => {
        progressSeen = true;
        void store.update((state) => {
          const next = this.updateIntent(run.intentId, (intent) => applyProgress(intent, progress))(state);
          const withOutcome = this.outcomeChange(
            next,
            prepared,
            { status: "submitted", ...runTexts.submittedOrderId(locale, this.deps.broker), auditLevel: "info" },
            progress.at,
          );
          return { ...withOutcome, strategyRunLogs: mergeRunLogs(withOutcome.strategyRunLogs, this.entries(orderEntries(run, progress, progress.at))) };
        });
      });
      await store.update((state) => {
        // The run is over once its outcome is recorded: no longer shown as running while the
        // account is read again.
        this.runningIntentId = null;
        let ended = false;
        const next = this.updateIntent(run.intentId, (intent) => {
          const changed = applyReceipt(intent, receipt);
          ended = changed.status === "failed";
          return changed;
        })(state);
        // Stopped part-way only when the batch ended with it: a child still open at the broker
        // leaves it to reconciliation.
        const result = receiptResult({ ...run, intentEnded: ended }, receipt, locale);
        const withOutcome = this.outcomeChange(next, prepared, result.outcome, result.outcomeAt);
        return {
          ...withOutcome,
          strategyRunLogs: mergeRunLogs(withOutcome.strategyRunLogs, this.entries(result.entries)),
          auditEvents: addAuditEvent(withOutcome.auditEvents, this.auditOf(receipt.message, receipt.status === "filled" ? "info" : "error")),
        };
      });
      try {
        this.deps.applySnapshot(await runner.readSnapshot(prepared.executionSymbols), 1);
      } catch (error) {
        this.deps.log?.(`Unable to refresh the ${brokerLabel(this.deps.broker)} account after execution`, error);
      }
    } catch (error) {
      const text = errorMessage(error);
      const at = this.now();
      let intentUnresolved = false;
      await store.update((state) => {
        this.runningIntentId = null;
        const next = this.updateIntent(run.intentId, (intent) => {
          const changed = applyCommandError(intent, text, at);
          intentUnresolved = changed.status === "submitted";
          return changed;
        })(state);
        const result = errorResult(run, text, intentUnresolved, progressSeen, at, locale);
        const withOutcome = this.outcomeChange(next, prepared, result.outcome, at);
        return {
          ...withOutcome,
          strategyRunLogs: mergeRunLogs(withOutcome.strategyRunLogs, this.entries(result.entries)),
          auditEvents: addAuditEvent(withOutcome.auditEvents, this.auditOf(text, "error")),
        };
      });
    }
  }

  // Asks the broker about every open child of the account's unresolved intents and applies its
  // answers as of the snapshot. A failure is tried again with the next snapshot; meanwhile the
  // batch stays unresolved, so its cause is kept for the screen and audited once.
  async reconcile(snapshot: A): Promise<void> {
    const { store, runner } = this.deps;
    const account =
      this.deps.broker === "longbridge"
        ? ({ brokerType: "longbridge" } as const)
        : ({ brokerType: "ibkr", localAccountHash: snapshot.localAccountHash } as const);
    const orders = ordersToReconcile(store.state.intents, account);
    if (orders.length === 0) return this.noteReconcileFailure(null);
    let results: OrderReconciliation[];
    try {
      results = await runner.reconcileOrders(snapshot.localAccountHash, orders);
    } catch (error) {
      this.deps.log?.(`Unable to reconcile ${brokerLabel(this.deps.broker)} order evidence`, error);
      return this.noteReconcileFailure(errorMessage(error));
    }
    await this.noteReconcileFailure(null);
    const broker = brokerLabel(this.deps.broker);
    const locale = this.locale;
    const evidenceDone = written(keyed.run("evidenceReconciled", broker), locale);
    const answeredAt = this.now();
    await store.update((state) => {
      // The fill timeout the run was sent with: a child is settled no sooner than it could have waited.
      const intents = applyReconciliationEvidence(state.intents, results, snapshot, { answeredAt, fillTimeoutSeconds: FILL_TIMEOUT_SECONDS });
      if (intents === state.intents) return state;
      const fresh: NewEntry[] = [];
      for (const intent of intents) {
        const old = state.intents.find((held) => isUsableIntent(held) && isUsableIntent(intent) && held.id === intent.id);
        if (!isUsableIntent(intent) || old === intent || !old) continue;
        const run: RunContext = { intentId: intent.id, brokerType: this.deps.broker, strategyIds: intent.strategyContributions.map((c) => c.strategyId) };
        const outcomeUnknown = written(keyed.run("childOutcomeUnknown", broker), locale);
        for (const child of intent.children) {
          const before = old.children.find((held) => held.id === child.id);
          if (child.status === "unknown" && before?.status !== "unknown") {
            // Settled without evidence: named with the order id it had, for the user to look up.
            const report = { ...child, childId: child.id, orderId: child.brokerOrderId ?? 0, status: "Unknown" };
            fresh.push(...orderEntries(run, report, snapshot.fetchedAt, outcomeUnknown).map((entry) => ({ ...entry, level: "warn" as const })));
            continue;
          }
          const evidence = results.find((r) => r.childId === child.id);
          if (!evidence || evidence.evidence === "none" || evidence.status === "Unknown") continue;
          fresh.push(
            ...orderEntries(
              run,
              {
                childId: child.id,
                orderId: evidence.orderId ?? child.brokerOrderId ?? 0,
                symbol: child.symbol,
                side: child.side,
                requestedQuantity: child.requestedQuantity,
                filledQuantity: evidence.filledQuantity,
                averageFillPrice: evidence.averageFillPrice,
                limitPrice: child.limitPrice,
                orderType: child.orderType,
                status: evidence.status,
              },
              validTime(evidence.completedAt) ?? snapshot.fetchedAt,
              written(keyed.run("reconciliationEvidence", broker, evidence.evidence), locale),
            ),
          );
        }
        if (intent.status === "reconciled" && isActiveStatus(old.status)) {
          // With a child of unknown outcome the run is neither complete nor failed: the broker must be checked.
          const unknown = intent.children.some((child) => child.status === "unknown");
          const complete = !unknown && intent.children.every((child) => child.filledQuantity >= child.requestedQuantity);
          const [type, level] = unknown ? (["execution_unresolved", "warn"] as const) : complete ? (["execution_completed", "success"] as const) : (["execution_failed", "error"] as const);
          const batchUnknown = written(keyed.run("outcomeUnknown", broker), locale);
          const message = unknown
            ? { message: batchUnknown.message, messageText: JSON.stringify(batchUnknown.text) }
            : intent.message
              ? { message: intent.message }
              : { message: evidenceDone.message, messageText: JSON.stringify(evidenceDone.text) };
          for (const strategyId of run.strategyIds) {
            fresh.push({
              id: `strategy_log_${intent.id}_${strategyId}_reconciled`,
              strategyId,
              brokerType: this.deps.broker,
              at: snapshot.fetchedAt,
              type,
              level,
              executionIntentId: intent.id,
              details: {
                submittedOrderCount: intent.children.filter((child) => child.brokerOrderId !== undefined && child.brokerOrderId !== "").length,
                ...message,
              },
            });
          }
        }
      }
      return { ...state, intents, strategyRunLogs: mergeRunLogs(state.strategyRunLogs, this.entries(fresh)) };
    });
  }

  private async noteReconcileFailure(message: string | null): Promise<void> {
    if (message === this.reconcileFailure) return;
    this.reconcileFailure = message;
    this.deps.changed?.();
    if (message === null) return;
    const text = keyed.run("reconcileFailed", brokerLabel(this.deps.broker), message);
    await this.deps.store.update((state) => ({ ...state, auditEvents: addAuditEvent(state.auditEvents, this.auditOf(written(text, state.locale).message, "warn", undefined, text)) }));
  }
}

function validTime(text: string | null | undefined): string | undefined {
  if (!text) return undefined;
  const ms = Date.parse(text);
  return Number.isFinite(ms) && /^\d{4}-\d{2}-\d{2}T/.test(text) ? formatInstant(ms) : undefined;
}

// The error-to-text rule of every command: a message, else a non-blank text, else the bridge's absence.
export function errorMessage(error: unknown): string {
  if (error instanceof Error && error.message) return error.message;
  if (typeof error === "string" && error.trim() !== "") return error;
  return "Desktop API unavailable.";
}
