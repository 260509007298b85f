// @vitest-environment happy-dom
// The workspace's plan and gates: the schedule key, which signals each plan trades, the session
// the gates judge, the ledger's hold on a new run, no account, and planning only when the
// inputs change.
import { afterEach, describe, expect, it } from "vitest";
import { INITIAL_QUOTE_RECOVERY } from "../../src/automation/quote_recovery";
import { workspaceModel, type LiveInputs } from "../../src/views/workspace/live";
import {
  executionSessionOf,
  scheduleKey,
  workspaceGates,
  workspacePlans,
  type WorkspaceGateInput,
  type WorkspacePlanInput,
} from "../../src/automation/workspace_plan";
import type { Gate } from "../../src/domain/gates/gates";
import type { ExecutionSession } from "../../src/domain/gates/inputs";
import type { ExecutionIntent } from "../../src/domain/intents";
import { defaultLocalState, type LocalState } from "../../src/state/local_state";
import type { SessionView } from "../../src/state/session";
import type { IbkrSnapshot } from "../../src/types/core";
import { OperationsPanel } from "../../src/views/workspace/operations";
import { mount, type Mounted } from "../views/dom";
import { allocation, FIXED_NOW, INTENTS, recordingActions, signal, SNAPSHOT } from "../views/fixture";

const KILL_SWITCH = { globalExecutionDisabled: false, disabledStrategyIds: [], revokedSignalIds: [], minClientVersion: "0.1.0", checkedAt: "2026-12-16T14:29:00Z" };
const MOMENTUM = signal("us-momentum", [["QQQ", 0.6], ["SPY", 0.3]], 0.1);
const DIVIDEND = signal("dividend-core", [["SCHD", 0.5], ["VIG", 0.5]], 0);

function planInput(change: Partial<WorkspacePlanInput> = {}): WorkspacePlanInput {
  return {
    userId: "user-1",
    broker: "ibkr",
    account: SNAPSHOT,
    allocations: [allocation("us-momentum", "US Momentum Rotation", 40), allocation("dividend-core", "Dividend Core", 25)],
    adoptedSignals: { "us-momentum": MOMENTUM, "dividend-core": DIVIDEND },
    latestSignals: {},
    lastBoundaries: {},
    riskLimits: undefined,
    ...change,
  };
}

function gateInput(change: Partial<WorkspaceGateInput> = {}): WorkspaceGateInput {
  return {
    now: FIXED_NOW,
    strategies: [
      { id: "us-momentum", executionAvailable: true },
      { id: "dividend-core", executionAvailable: true },
    ],
    killSwitch: KILL_SWITCH,
    intents: [],
    authenticated: true,
    brokerConnected: true,
    extendedHoursEnabled: true,
    liveExecutionEnabled: false,
    ...change,
  };
}

function gates(plan: WorkspacePlanInput, change: Partial<WorkspaceGateInput> = {}): Record<string, Gate> {
  return Object.fromEntries(workspaceGates(plan, gateInput(change), workspacePlans(plan)).map((g) => [g.id, g]));
}

describe("the workspace plan", () => {
  it("names the schedule by the broker's scheduled strategies and their last boundaries, in order, or as paused", () => {
    const boundaries = { "us-momentum": "2026-12-16T15:05:00.000Z" };
    const rows: Array<[string, WorkspacePlanInput["allocations"], string]> = [
      ["no allocation", [], "automation-paused"],
      ["automation off everywhere", [allocation("us-momentum", "M", 40, { automationEnabled: false })], "automation-paused"],
      [
        "sorted, with and without a boundary",
        [allocation("us-momentum", "M", 40), allocation("dividend-core", "D", 25, { executionSession: "pre_market" })],
        "strategy-schedules:dividend-core@pre_market@uninitialized|us-momentum@regular@2026-12-16T15:05:00.000Z",
      ],
      [
        "only allocations of the broker that take part, with automation on",
        [
          allocation("us-momentum", "M", 40),
          allocation("dividend-core", "D", 25, { automationEnabled: false }),
          allocation("tech-leaders", "T", 15, { enabled: false }),
          allocation("small-cap", "S", 0),
          allocation("global-macro", "G", 10, { brokerType: "longbridge" }),
        ],
        "strategy-schedules:us-momentum@regular@2026-12-16T15:05:00.000Z",
      ],
    ];
    for (const [name, allocations, key] of rows) {
      const plans = workspacePlans(planInput({ allocations, lastBoundaries: boundaries }));
      expect(plans.display?.scheduledAt, name).toBe(key);
      expect(plans.gated.scheduledAt, name).toBe(key);
    }
    expect(scheduleKey([allocation("b", "B", 1), allocation("a", "A", 1)], {})).toBe("strategy-schedules:a@regular@uninitialized|b@regular@uninitialized");
  });

  it("shows a strategy's latest signal until it is adopted, while the gates judge the adopted signals alone", () => {
    // Dividend Core has only a latest signal: the preview buys its targets, a run would not.
    const plan = planInput({ adoptedSignals: { "us-momentum": MOMENTUM }, latestSignals: { "dividend-core": DIVIDEND } });
    const plans = workspacePlans(plan);
    const vig = plans.display!.rows.find((r) => r.symbol === "VIG");
    expect(vig).toMatchObject({ side: "buy", quantity: 152 });
    expect(plans.gated.rows).toEqual([]);
    const result = gates(plan);
    // The gates still see both strategies' signals, adopted or latest.
    expect(result.signal).toMatchObject({ status: "pass", detail: "2 signed target(s) are available" });
    expect(result.confirmation!.detail).toBe("No planned orders currently require confirmation");
    expect(result.cash!.detail).toBe("Buys $0 are covered by current cash");
    expect(result.intent!.detail).toBe("Intent ID is new on this computer");

    // Once both are adopted the two plans trade alike and the gates see the buys.
    const adopted = planInput({ latestSignals: { "dividend-core": signal("dividend-core", [["VIG", 1]], 0) } });
    const both = workspacePlans(adopted);
    expect(both.gated.rows).toEqual(both.display!.rows);
    expect(gates(adopted).confirmation!.detail).toBe("Scheduled automatic execution needs no manual confirmation");
  });

  it("judges the session the market is in when an allocation trades in it, else the one all share, else the regular one", () => {
    const rows: Array<[string | undefined, Array<ExecutionSession | undefined>, ExecutionSession]> = [
      ["regular", ["regular", "pre_market"], "regular"],
      ["pre_market", ["regular", "pre_market"], "pre_market"],
      ["after_hours", ["regular", "pre_market"], "regular"],
      ["overnight", ["after_hours"], "after_hours"],
      ["closed", ["pre_market", "pre_market"], "pre_market"],
      ["closed", ["pre_market", "after_hours"], "regular"],
      ["closed", [undefined], "regular"],
      ["closed", [], "regular"],
      [undefined, ["overnight"], "overnight"],
    ];
    for (const [market, sessions, expected] of rows) {
      expect(executionSessionOf(market, sessions.map((executionSession) => ({ executionSession }))), `${market} ${sessions}`).toBe(expected);
    }

    // In the pre-market, the gates judge the pre-market strategies only.
    const account = { ...SNAPSHOT, marketClock: { ...SNAPSHOT.marketClock, session: "pre_market" as const } };
    const allocations = [allocation("us-momentum", "M", 40), allocation("dividend-core", "D", 25, { executionSession: "pre_market" })];
    const result = gates(planInput({ account, allocations }));
    expect(result.strategy_sessions).toMatchObject({ status: "pass", detail: "The due strategy group uses the pre_market execution session" });
    expect(result.market).toMatchObject({ status: "pass", detail: "IBKR pre_market session matches the strategy execution session" });
  });

  it("blocks a new run while the account has an unresolved batch, and an intent id the ledger already holds", () => {
    const base = INTENTS[0]!;
    const neverSent = base.children.map((c) => ({ ...c, brokerOrderId: undefined, filledQuantity: 0, status: "planned" as const }));
    const unresolved = "An earlier local execution batch for this broker account is unresolved";
    const rows: Array<[string, WorkspacePlanInput["broker"], (gatedId: string) => ExecutionIntent[], "pass" | "fail", string]> = [
      ["submitted batch of this account", "ibkr", () => [{ ...base, status: "submitted" }], "fail", unresolved],
      ["submitted batch of another account", "ibkr", () => [{ ...base, status: "submitted", localAccountHash: "ibkr_other" }], "pass", "Intent ID is new on this computer"],
      ["any open Longbridge batch", "longbridge", () => [{ ...base, brokerType: "longbridge", localAccountHash: "lb_old", status: "partially_filled" }], "fail", unresolved],
      ["the same intent, finished", "ibkr", (id) => [{ ...base, id, status: "filled" }], "fail", "This signal/account/schedule intent already exists locally"],
      [
        "the same intent, failed before any submission",
        "ibkr",
        (id) => [{ ...base, id, status: "failed", children: neverSent, message: "Not submitted: IBKR execution snapshot failed" }],
        "pass",
        "Intent ID is new on this computer",
      ],
    ];
    for (const [name, broker, intents, status, detail] of rows) {
      const plan = planInput({ broker, allocations: planInput().allocations.map((a) => ({ ...a, brokerType: broker })) });
      const gatedId = workspacePlans(plan).gated.intentId;
      expect(gates(plan, { intents: intents(gatedId) }).intent, name).toMatchObject({ status, detail });
    }
  });

  it("does not take the running run's own batch for a duplicate or an earlier unresolved one", () => {
    const plan = planInput();
    const gatedId = workspacePlans(plan).gated.intentId;
    const running = { ...INTENTS[0]!, id: gatedId, status: "submitted" as const };
    expect(gates(plan, { intents: [running] }).intent).toMatchObject({ status: "fail" });
    expect(gates(plan, { intents: [running], runningIntentId: gatedId }).intent).toMatchObject({ status: "pass", detail: "Intent ID is new on this computer" });
    // An earlier batch still open beside it is still one.
    const earlier = { ...INTENTS[0]!, id: "intent_earlier", status: "submitted" as const };
    expect(gates(plan, { intents: [running, earlier], runningIntentId: gatedId }).intent).toMatchObject({ status: "fail", detail: "An earlier local execution batch for this broker account is unresolved" });
  });
});

describe("the workspace model's plan and gates", () => {
  let mounted: Mounted | null = null;
  afterEach(() => {
    mounted?.unmount();
    mounted = null;
  });

  const state: LocalState = {
    ...defaultLocalState({ now: () => FIXED_NOW, random: () => 0.5 }),
    locale: "en",
    brokerType: "ibkr",
    allocations: [allocation("us-momentum", "US Momentum Rotation", 40)],
  };
  const session = { signedIn: true, bootstrap: { userId: "user-1" }, strategies: [{ id: "us-momentum", executionAvailable: true }], clockOffsetMs: 0 } as unknown as SessionView;
  const live = (change: Partial<LiveInputs> = {}): LiveInputs => ({
    connected: { ibkr: true, longbridge: false },
    snapshot: SNAPSHOT as unknown as IbkrSnapshot,
    adopted: { "us-momentum": MOMENTUM },
    latest: {},
    issues: {},
    quoteRecovery: INITIAL_QUOTE_RECOVERY,
    busy: false,
    killSwitch: KILL_SWITCH,
    ...change,
  });

  it("without an account shows no plan and the gates of no account, and the panel still renders them", () => {
    for (const model of [workspaceModel(state, session, FIXED_NOW), workspaceModel(state, session, FIXED_NOW, live({ connected: { ibkr: false, longbridge: false } }))]) {
      expect(model.plan).toBeNull();
      expect(model.gates).toHaveLength(16);
      const byId = Object.fromEntries(model.gates.map((g) => [g.id, g]));
      expect(byId.broker).toMatchObject({ status: "fail", detail: "Broker account snapshot unavailable" });
      expect(byId.open_orders!.status).toBe("fail");
      expect(byId.release_stage!.detail).toBe("Broker environment will be verified after connection");
      expect(byId.confirmation!.detail).toBe("No planned orders currently require confirmation");
    }
    // The stored record knows no kill switch: the gate blocks rather than assumes.
    expect(workspaceModel(state, session, FIXED_NOW).gates.find((g) => g.id === "kill_switch")!.status).toBe("fail");

    // The panel renders every tab from that model; the risk tab points at the broker.
    for (const tab of ["orders", "holdings", "history", "risk"] as const) {
      mounted?.unmount();
      mounted = mount(<OperationsPanel model={workspaceModel(state, session, FIXED_NOW)} actions={recordingActions()} tab={tab} />);
    }
    expect(mounted!.$('[data-gate="broker"]').textContent).toContain("Broker account snapshot unavailable");
  });

  it("plans again only when an input changes, while the gates follow the time", () => {
    const view = live();
    const first = workspaceModel(state, session, FIXED_NOW, view);
    expect(first.plan!.rows.length).toBeGreaterThan(0);
    // A countdown re-render: a new automation view object, the same contents, a later second.
    const later = workspaceModel(state, session, FIXED_NOW + 1_000, { ...view });
    expect(later.plan).toBe(first.plan);
    // Two days on by the service's clock the signal has expired: the gates see it, the plan is the same.
    const signalGate = (model: typeof first) => model.gates.find((g) => g.id === "signal")!;
    expect(signalGate(first).status).toBe("pass");
    const aged = workspaceModel(state, session, FIXED_NOW, { ...view, clockOffsetMs: 2 * 86_400_000 });
    expect(aged.plan).toBe(first.plan);
    expect(signalGate(aged)).toMatchObject({ status: "fail", detail: "Signal expired" });
    // A new snapshot, or new allocations, plan again.
    expect(workspaceModel(state, session, FIXED_NOW, { ...view, snapshot: { ...(SNAPSHOT as unknown as IbkrSnapshot) } }).plan).not.toBe(first.plan);
    const changed = workspaceModel({ ...state, allocations: [allocation("us-momentum", "US Momentum Rotation", 30)] }, session, FIXED_NOW, view);
    expect(changed.plan).not.toBe(first.plan);
    expect(changed.plan!.allocationId).toBe("us-momentum:30:cash-buffer:2");
  });
});
