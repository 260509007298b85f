// The workspace and the broker settings fed by the automatic runs: the live connection, the
// account, the signals and the quote banner, and the connect button.
import { describe, expect, it } from "vitest";
import type { AutomationView } from "../../src/automation/automation";
import { liveBrokerFacts, workspaceModel, type LiveInputs } from "../../src/automation/workspace";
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
  const view = (connected: boolean): Pick<AutomationView, "connected" | "snapshot" | "busy" | "executing" | "preparing"> => ({
    connected: { ibkr: connected, longbridge: false },
    snapshot: SNAPSHOT as unknown as IbkrSnapshot,
    busy: false,
    executing: false,
    preparing: true,
  });

  it("the IBKR button connects when disconnected and disconnects when connected; Longbridge does nothing yet", () => {
    const calls: string[] = [];
    const ibkr = { connect: () => calls.push("connect"), disconnect: () => calls.push("disconnect") };
    liveBrokerFacts(view(false), ibkr).toggle("ibkr");
    liveBrokerFacts(view(true), ibkr).toggle("ibkr");
    liveBrokerFacts(view(true), ibkr).toggle("longbridge");
    expect(calls).toEqual(["connect", "disconnect"]);
  });

  it("names the connected account and holds a pending mix while a run is prepared", () => {
    const facts = liveBrokerFacts(view(true), { connect: () => {}, disconnect: () => {} });
    expect(facts.connections.ibkr).toEqual({ connected: true, hasSnapshot: true });
    expect(facts.snapshots.ibkr).toEqual({ accountAlias: SNAPSHOT.accountAlias, accountEnvironment: SNAPSHOT.accountEnvironment, accountType: SNAPSHOT.accountType, currency: SNAPSHOT.currency });
    expect(facts.executionBusy).toBe(true);
    const disconnected = liveBrokerFacts(view(false), { connect: () => {}, disconnect: () => {} });
    expect(disconnected.connections.ibkr).toEqual({ connected: false, hasSnapshot: false });
    expect(disconnected.snapshots).toEqual({});
  });
});
