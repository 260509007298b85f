// The workspace's model and actions over the page store. The live inputs (connection, snapshot,
// signals, quote recovery) come from the automatic runs; without them the workspace shows the
// stored record with no account.
import type { BrokerType } from "../../domain/broker";
import { createRunLogEntry, mergeRunLogs, belongsToStrategy, runLogText, type RunLogEntry } from "../../domain/run-logs";
import { keyed, written, type StoredText } from "../../i18n/stored_text";
import {
  addAuditEvent,
  auditEvent,
  type Allocation,
  type Clock,
  type ExecutionSession,
  type ExecutionTiming,
  type LocalState,
} from "../../state/local_state";
import { clampRequestedPercent, remainingPercent, withoutKey } from "../../state/operations";
import { editSchedule, setPaused } from "../../domain/scheduler/edits";
import type { SessionView } from "../../state/session";
import type { AutomationView } from "../../automation/automation";
import type { BrokerFacts } from "../pending_portfolio";
import type { DeployRequest, RunLogLine, WorkspaceActions, WorkspaceModel } from "./model";
import { DEFAULT_RISK_LIMITS } from "../../domain/planner";
import { workspacePlanner } from "../../automation/workspace_plan";

export interface WorkspaceStore {
  readonly state: LocalState;
  update(change: (state: LocalState) => LocalState): Promise<boolean>;
}

export interface Navigation {
  openBrokerSettings(): void;
  openRiskSettings(): void;
}

function withLog(state: LocalState, entry: RunLogEntry): LocalState {
  return { ...state, strategyRunLogs: mergeRunLogs(state.strategyRunLogs, [entry]) };
}

function withAudit(state: LocalState, clock: Clock, text: StoredText, level: "info" | "warn" = "info"): LocalState {
  return { ...state, auditEvents: addAuditEvent(state.auditEvents, auditEvent(clock, written(text, state.locale).message, level, text)) };
}

export function deployAllocation(state: LocalState, request: DeployRequest, clock: Clock): LocalState {
  const room = remainingPercent(state.allocations, request.broker, request.strategyId);
  if (room <= 0) return state;
  const percent = clampRequestedPercent(request.allocationPercent, room);
  const allocation: Allocation = {
    strategyId: request.strategyId,
    strategyName: request.strategyName,
    brokerType: request.broker,
    allocationPercent: percent,
    automationEnabled: true,
    enabled: true,
    existingPositionPolicy: "adopt",
    ownershipModelVersion: 2,
    executionSession: request.executionSession,
    executionTiming: request.executionTiming,
    scheduledTime: request.scheduledTime,
    paused: false,
  };
  const allocations = [...state.allocations.filter((a) => !(a.brokerType === request.broker && a.strategyId === request.strategyId)), allocation];
  const now = clock.now();
  const entry = createRunLogEntry(
    {
      strategyId: request.strategyId,
      brokerType: request.broker,
      type: "strategy_added",
      level: "success",
      details: {
        allocationPercent: percent,
        executionSession: request.executionSession,
        executionTiming: request.executionTiming,
        scheduledTime: request.scheduledTime,
      },
    },
    now,
    () => clock.random(),
  );
  const next = withLog({ ...state, brokerType: request.broker, allocations }, entry);
  return withAudit(next, clock, keyed.audit("enabledStrategy", request.strategyId));
}

export function changeAllocation(state: LocalState, broker: BrokerType, strategyId: string, requested: number, clock: Clock): LocalState {
  const current = state.allocations.find((a) => a.brokerType === broker && a.strategyId === strategyId);
  if (!current) return state;
  const percent = clampRequestedPercent(requested, remainingPercent(state.allocations, broker, strategyId));
  if (percent === current.allocationPercent) return state;
  const allocations = state.allocations.map((a) => (a === current ? { ...a, allocationPercent: percent, enabled: true } : a));
  const entry = createRunLogEntry(
    { strategyId, brokerType: broker, type: "allocation_changed", details: { previousAllocationPercent: current.allocationPercent, allocationPercent: percent } },
    clock.now(),
    () => clock.random(),
  );
  return withLog({ ...state, allocations }, entry);
}

// A new time takes the new time's current boundary, so an instant that already passed today is
// not run, and drops the old time's missed-window records; only the active broker's allocation moves.
export function changeSchedule(
  state: LocalState,
  broker: BrokerType,
  strategyId: string,
  change: { session: ExecutionSession; timing: ExecutionTiming; time: string },
  clock: Clock,
): LocalState {
  const current = state.allocations.find((a) => a.brokerType === broker && a.strategyId === strategyId);
  if (!current) return state;
  const now = clock.now();
  const edit = editSchedule(
    current,
    { scheduledTime: change.time, executionSession: change.session, executionTiming: change.timing },
    broker,
    state.automaticRunOutcomes,
    now,
    state.locale,
  );
  if (!edit) return state;
  const next: LocalState = {
    ...state,
    allocations: state.allocations.map((a) => (a === current ? edit.allocation : a)),
    automaticRunOutcomes: edit.outcomes,
    lastActivationBoundaryByBroker: {
      ...state.lastActivationBoundaryByBroker,
      [broker]: { ...state.lastActivationBoundaryByBroker[broker], [strategyId]: edit.lastActivationBoundary },
    },
  };
  return withLog(next, createRunLogEntry(edit.runLog, now, () => clock.random()));
}

export function pauseAllocation(state: LocalState, broker: BrokerType, strategyId: string, paused: boolean, clock: Clock): LocalState {
  const current = state.allocations.find((a) => a.brokerType === broker && a.strategyId === strategyId);
  if (!current) return state;
  const now = clock.now();
  const change = setPaused(current, paused, broker, now, state.locale);
  if (!change) return state;
  const next = withLog(
    { ...state, allocations: state.allocations.map((a) => (a === current ? change.allocation : a)) },
    createRunLogEntry(change.runLog, now, () => clock.random()),
  );
  return { ...next, auditEvents: addAuditEvent(next.auditEvents, auditEvent(clock, change.audit.message, change.audit.level, change.audit.text)) };
}

export function removeAllocation(state: LocalState, broker: BrokerType, strategyId: string, clock: Clock): LocalState {
  const current = state.allocations.find((a) => a.brokerType === broker && a.strategyId === strategyId);
  if (!current) return state;
  const entry = createRunLogEntry(
    { strategyId, brokerType: broker, type: "strategy_removed", level: "warn", details: { allocationPercent: current.allocationPercent } },
    clock.now(),
    () => clock.random(),
  );
  const next: LocalState = {
    ...state,
    allocations: state.allocations.filter((a) => a !== current),
    activeSignalsByBroker: { ...state.activeSignalsByBroker, [broker]: withoutKey(state.activeSignalsByBroker[broker], strategyId) },
    lastActivationBoundaryByBroker: { ...state.lastActivationBoundaryByBroker, [broker]: withoutKey(state.lastActivationBoundaryByBroker[broker], strategyId) },
  };
  return withAudit(withLog(next, entry), clock, keyed.audit("disabledStrategy", strategyId), "warn");
}

export function runLogLines(state: LocalState, strategyIds: readonly string[]): Record<string, RunLogLine[]> {
  const out: Record<string, RunLogLine[]> = {};
  for (const id of strategyIds) {
    out[id] = state.strategyRunLogs
      .filter((entry) => belongsToStrategy(entry, id))
      .map((entry) => {
        const text = runLogText(entry, state.locale);
        return { id: entry.id, at: entry.at, type: entry.type, level: entry.level, text: text.detail ? `${text.title} · ${text.detail}` : text.title };
      });
  }
  return out;
}

// What the automatic runs know that the stored record does not. Without a kill switch the gates
// block; without an offset the gates use the model's time; the build switches default to off.
export type LiveInputs = Pick<AutomationView, "connected" | "snapshot" | "adopted" | "latest" | "issues" | "quoteRecovery" | "busy"> &
  Partial<
    Pick<
      AutomationView,
      "killSwitch" | "refreshingAccount" | "refreshingSignals" | "batchIssue" | "clockOffsetMs" | "extendedHoursEnabled" | "liveExecutionEnabled" | "runningIntentId" | "connectionFailures" | "reconcileFailures"
    >
  >;

// One plan for the page's one workspace, kept between renders.
const planner = workspacePlanner();
const NONE: Readonly<Record<string, never>> = Object.freeze({});

// The banner shows only while quotes are being recovered, with the seconds to the next read.
function quoteBanner(live: LiveInputs | undefined, deviceNow: number): WorkspaceModel["quoteRecovery"] {
  const recovery = live?.quoteRecovery;
  if (!recovery || (recovery.status !== "recovering" && recovery.status !== "degraded")) return null;
  const seconds = recovery.nextRetryAt === undefined ? 0 : Math.max(0, Math.ceil((recovery.nextRetryAt - deviceNow) / 1000));
  return { degraded: recovery.status === "degraded", nextRetrySeconds: seconds };
}

// Whether the passing minutes can change what the frame shows in `view`. The workspace with no
// allocation, no run in the ledger, no broker connected, no account and no quote recovery shows
// nothing judged by the time (the gates then judge no signal, quote or session by it), so it
// need not render as each minute begins; every other view, and the workspace with any of those,
// follows the minute.
export function followsMinute(view: string, state: Pick<LocalState, "allocations" | "intents">, live: Pick<LiveInputs, "connected" | "snapshot" | "quoteRecovery">): boolean {
  const recovering = live.quoteRecovery.status === "recovering" || live.quoteRecovery.status === "degraded";
  return view !== "workspace" || state.allocations.length > 0 || state.intents.length > 0 || live.connected.ibkr || live.connected.longbridge || !!live.snapshot || recovering;
}

export function workspaceModel(state: LocalState, session: SessionView, now: number, live?: LiveInputs, deviceNow = now): WorkspaceModel {
  const broker = state.brokerType;
  const connected = live ? live.connected : { ibkr: false, longbridge: false };
  const snapshot = live && connected[broker] ? (live.snapshot as WorkspaceModel["snapshot"]) : null;
  const adoptedSignals = live ? live.adopted : (state.activeSignalsByBroker[broker] ?? NONE);
  const latestSignals = live?.latest ?? NONE;
  const lastBoundaries = state.lastActivationBoundaryByBroker[broker] ?? NONE;
  const { plan, gates } = planner(
    { userId: session.bootstrap?.userId ?? null, broker, account: snapshot, allocations: state.allocations, adoptedSignals, latestSignals, lastBoundaries, riskLimits: state.riskLimits },
    {
      now: live?.clockOffsetMs === undefined ? now : deviceNow + live.clockOffsetMs,
      strategies: session.strategies,
      killSwitch: live?.killSwitch ?? null,
      intents: state.intents,
      runningIntentId: live?.runningIntentId ?? null,
      authenticated: session.signedIn,
      brokerConnected: connected[broker],
      extendedHoursEnabled: live?.extendedHoursEnabled ?? false,
      liveExecutionEnabled: live?.liveExecutionEnabled ?? false,
    },
  );
  return {
    now,
    clockOffsetMs: now - deviceNow,
    locale: state.locale,
    userId: session.bootstrap?.userId ?? null,
    session: session.signedIn || session.token !== null ? "signed_in" : session.expired ? "expired" : "signed_out",
    broker,
    connected,
    snapshot,
    allocations: state.allocations,
    catalog: session.strategies.map((s) => ({
      strategyId: s.id,
      name: s.name,
      executionAvailable: s.executionAvailable,
      reason: s.reasonCode,
      accessSource: s.accessSource,
    })),
    adoptedSignals,
    latestSignals,
    signalIssues: Object.fromEntries(
      Object.entries(live?.issues ?? {}).map(([id, issue]) => [id, issue.status === null ? { message: issue.message } : { message: issue.message, status: issue.status }]),
    ),
    batchIssue: live?.batchIssue
      ? {
          count: live.batchIssue.affectedStrategyIds.length,
          message: live.batchIssue.message,
          ...(live.batchIssue.status === null ? {} : { status: live.batchIssue.status }),
          ...(live.batchIssue.unverifiedStrategyIds ? { unverified: live.batchIssue.unverifiedStrategyIds } : {}),
        }
      : null,
    lastBoundaries,
    outcomes: state.automaticRunOutcomes,
    intents: state.intents,
    plan,
    gates,
    killSwitch: live?.killSwitch ?? null,
    riskLimits: state.riskLimits ?? DEFAULT_RISK_LIMITS,
    quoteRecovery: quoteBanner(live, deviceNow),
    busy: { reconnecting: live?.busy ?? false, refreshingAccount: live?.refreshingAccount ?? false, refreshingSignals: live?.refreshingSignals ?? false },
    runLogs: runLogLines(state, state.allocations.filter((a) => a.brokerType === broker).map((a) => a.strategyId)),
    runningIntentId: live?.runningIntentId ?? null,
    connectionFailures: live?.connectionFailures ?? NONE,
    accountHash: state.accountHashByBroker[broker],
    reconcileFailure: live?.reconcileFailures?.[broker],
  };
}

export function workspaceActions(store: WorkspaceStore, clock: Clock, navigation: Navigation): WorkspaceActions {
  const broker = () => store.state.brokerType;
  return {
    deployStrategy: (request) => void store.update((s) => deployAllocation(s, request, clock)),
    setStrategyAllocation: (id, percent) => void store.update((s) => changeAllocation(s, broker(), id, percent, clock)),
    updateStrategySchedule: (id, change) => {
      let saved = false;
      void store.update((s) => {
        const next = changeSchedule(s, broker(), id, change, clock);
        saved = next !== s;
        return next;
      });
      return saved;
    },
    toggleStrategyPause: (id, paused) => void store.update((s) => pauseAllocation(s, broker(), id, paused, clock)),
    removeStrategy: (id) => void store.update((s) => removeAllocation(s, broker(), id, clock)),
    // These reach the broker and the service through the automatic runs.
    refreshSignals: () => {},
    refreshAccount: () => {},
    reconnectBroker: () => {},
    loadResearch: () => {},
    openBrokerSettings: navigation.openBrokerSettings,
    openRiskSettings: navigation.openRiskSettings,
  };
}

// The broker settings' view of the connections, and their actions.
export function liveBrokerFacts(
  live: Pick<AutomationView, "connected" | "snapshots" | "busy" | "executing" | "preparing" | "longbridgeAuthorized"> & Partial<Pick<AutomationView, "connectionFailures">>,
  actions: Pick<BrokerFacts, "toggle" | "forgetLongbridgeAuthorization" | "gatewayChanged">,
): BrokerFacts {
  const summary = (broker: BrokerType) => {
    const snapshot = live.connected[broker] ? live.snapshots[broker] : undefined;
    return snapshot
      ? { accountAlias: snapshot.accountAlias, accountEnvironment: snapshot.accountEnvironment ?? "live", accountType: snapshot.accountType, currency: snapshot.currency }
      : undefined;
  };
  const ibkr = summary("ibkr");
  const longbridge = summary("longbridge");
  return {
    connections: {
      ibkr: { connected: live.connected.ibkr, hasSnapshot: ibkr !== undefined },
      longbridge: { connected: live.connected.longbridge, hasSnapshot: longbridge !== undefined },
    },
    snapshots: { ...(ibkr ? { ibkr } : {}), ...(longbridge ? { longbridge } : {}) },
    busy: live.busy,
    executionBusy: live.executing || live.preparing,
    longbridgeAuthorized: live.longbridgeAuthorized,
    connectionFailures: live.connectionFailures ?? {},
    toggle: actions.toggle,
    forgetLongbridgeAuthorization: actions.forgetLongbridgeAuthorization,
    ...(actions.gatewayChanged ? { gatewayChanged: actions.gatewayChanged } : {}),
  };
}
