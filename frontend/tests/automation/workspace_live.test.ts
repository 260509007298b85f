// The workspace and the broker settings fed by the automatic runs: the live connection, the
// account, the signals and the quote banner, and the connect button.
import { describe, expect, it } from "vitest";
import { liveBrokerFacts, workspaceModel, type LiveInputs } from "../../src/views/workspace/live";
import { INITIAL_QUOTE_RECOVERY } from "../../src/automation/quote_recovery";
import { defaultLocalState, type LocalState } from "../../src/state/local_state";
import type { SessionView } from "../../src/state/session";
import type { IbkrSnapshot } from "../../src/types/core";
import { ADOPTED, FIXED_NOW, SNAPSHOT } from "../views/fixture";

const clock = { now: () => FIXED_NOW, random: () => 0.5 };
const state: LocalState = { ...defaultLocalState(clock), locale: "en", brokerType: "ibkr" };
const session = { signedIn: true, bootstrap: { userId: "user-1" }, strategies: [], clockOffsetMs: 0 } as unknown as SessionView;

function live(change: Partial<LiveInputs> = {}): LiveInputs {
  return {
    connected: { ibkr: true, longbridge: false },
    snapshot: SNAPSHOT as unknown as IbkrSnapshot,
    adopted: ADOPTED,
    latest: ADOPTED,
    issues: { beta: { message: "not served", status: 404 }, gamma: { message: "down", status: null } },
    quoteRecovery: INITIAL_QUOTE_RECOVERY,
    busy: false,
    ...change,
  };
}

describe("the workspace with live inputs", () => {
  it("shows the connected account, the signals and the issues the runs hold", () => {
    const model = workspaceModel(state, session, FIXED_NOW, live());
    expect(model.connected).toEqual({ ibkr: true, longbridge: false });
    expect(model.snapshot).toBe(SNAPSHOT);
    expect(model.latestSignals).toBe(ADOPTED);
    expect(model.signalIssues).toEqual({ beta: { message: "not served", status: 404 }, gamma: { message: "down" } });
  });

  it("shows no account once the broker is disconnected, and none without the runs", () => {
    expect(workspaceModel(state, session, FIXED_NOW, live({ connected: { ibkr: false, longbridge: false } })).snapshot).toBeNull();
    const stored = workspaceModel(state, session, FIXED_NOW);
    expect(stored.connected).toEqual({ ibkr: false, longbridge: false });
    expect(stored.snapshot).toBeNull();
  });

  it("shows the quote banner only while quotes are recovered, with the seconds to the next read", () => {
    const rows: Array<[string, number | undefined, { degraded: boolean; nextRetrySeconds: number } | null]> = [
      ["idle", FIXED_NOW + 60_000, null],
      ["healthy", undefined, null],
      ["recovering", FIXED_NOW + 4_500, { degraded: false, nextRetrySeconds: 5 }],
      ["degraded", FIXED_NOW + 30_000, { degraded: true, nextRetrySeconds: 30 }],
      ["degraded", FIXED_NOW - 1_000, { degraded: true, nextRetrySeconds: 0 }],
    ];
    for (const [status, nextRetryAt, banner] of rows) {
      const recovery = { ...INITIAL_QUOTE_RECOVERY, status, attempt: 3, missingSymbols: ["SPY"], ...(nextRetryAt === undefined ? {} : { nextRetryAt }) } as LiveInputs["quoteRecovery"];
      expect(workspaceModel(state, session, FIXED_NOW + 3_600_000, live({ quoteRecovery: recovery }), FIXED_NOW).quoteRecovery, `${status} ${nextRetryAt}`).toEqual(banner);
    }
  });
});

describe("the broker settings with live inputs", () => {
  const LONGBRIDGE = { ...SNAPSHOT, brokerType: "longbridge", accountAlias: "LB-7788", accountEnvironment: undefined };
  const view = (ibkr: boolean, longbridge = false): Parameters<typeof liveBrokerFacts>[0] => ({
    connected: { ibkr, longbridge },
    // A snapshot left over from a dropped connection is not shown.
    snapshots: { ibkr: SNAPSHOT as unknown as IbkrSnapshot, longbridge: LONGBRIDGE as never },
    busy: false,
    executing: false,
    preparing: true,
    longbridgeAuthorized: longbridge,
  });
  const actions = (calls: string[] = []) => ({ toggle: (broker: string) => calls.push(broker), forgetLongbridgeAuthorization: () => calls.push("forget") });

  it("hands each broker's toggle and the Longbridge forget to the automation", () => {
    const calls: string[] = [];
    const facts = liveBrokerFacts(view(false), actions(calls));
    facts.toggle("ibkr");
    facts.toggle("longbridge");
    facts.forgetLongbridgeAuthorization();
    expect(calls).toEqual(["ibkr", "longbridge", "forget"]);
  });

  it("names each connected account, reads a Longbridge account without an environment as live, and holds a pending mix while a run is prepared", () => {
    const facts = liveBrokerFacts(view(true, true), actions());
    expect(facts.connections).toEqual({ ibkr: { connected: true, hasSnapshot: true }, longbridge: { connected: true, hasSnapshot: true } });
    expect(facts.snapshots.ibkr).toEqual({ accountAlias: SNAPSHOT.accountAlias, accountEnvironment: SNAPSHOT.accountEnvironment, accountType: SNAPSHOT.accountType, currency: SNAPSHOT.currency });
    expect(facts.snapshots.longbridge).toMatchObject({ accountAlias: "LB-7788", accountEnvironment: "live" });
    expect(facts.longbridgeAuthorized).toBe(true);
    expect(facts.executionBusy).toBe(true);
    const disconnected = liveBrokerFacts(view(false), actions());
    expect(disconnected.connections.ibkr).toEqual({ connected: false, hasSnapshot: false });
    expect(disconnected.snapshots).toEqual({});
  });
});
