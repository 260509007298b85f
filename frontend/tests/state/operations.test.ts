import { describe, expect, it } from "vitest";
import { LOCAL_STATE_KEY, loadLocalState, type Allocation, type Clock, type LocalState, type SymbolOwnershipEntry } from "../../src/state/local_state";
import {
  PORTFOLIO_MESSAGES,
  adoptOwner,
  applyPortfolio,
  changeIbkrAccount,
  clampRequestedPercent,
  clearCompletedRecords,
  clearServiceState,
  parsePercentText,
  recordRunOutcome,
  remainingPercent,
  updateSymbolOwnership,
} from "../../src/state/operations";
import { isScheduledTimeValid } from "../../src/domain/scheduler/schedule";
import { memoryStorage } from "./storage";

const clock: Clock = { now: () => Date.parse("2026-03-20T15:00:00Z"), random: () => 0.25 };

function state(stored: Record<string, unknown>): LocalState {
  return loadLocalState(memoryStorage({ [LOCAL_STATE_KEY]: JSON.stringify(stored) }), clock);
}

function allocations(...items: Array<Partial<Allocation>>): Allocation[] {
  return state({ allocations: items.map((item) => ({ automationEnabled: true, ...item })) }).allocations;
}

describe("schedule times", () => {
  const rows: Array<[string, string, boolean]> = [
    ["pre_market", "04:00", true],
    ["pre_market", "09:29", true],
    ["pre_market", "03:59", false],
    ["regular", "09:30", true],
    ["regular", "09:00", false],
    ["regular", "15:59", true],
    ["regular", "16:00", false],
    ["after_hours", "16:00", true],
    ["after_hours", "19:59", true],
    ["after_hours", "20:00", false],
    ["overnight", "20:00", true],
    ["overnight", "23:59", true],
    ["overnight", "00:00", true],
    ["overnight", "03:49", true],
    ["overnight", "03:50", false],
    ["regular", "9:30", false],
    ["regular", "24:00", false],
    ["regular", "10:60", false],
    ["regular", "10:00 ", false],
  ];
  for (const [session, time, valid] of rows) {
    it(`${time} is ${valid ? "valid" : "not valid"} for ${session}`, () => expect(isScheduledTimeValid(time, session as never)).toBe(valid));
  }
});

describe("allocation operations", () => {
  const list = allocations(
    { strategyId: "a", allocationPercent: 40 },
    { strategyId: "b", allocationPercent: 150 },
    { strategyId: "c", allocationPercent: 30, enabled: false },
    { strategyId: "d", allocationPercent: 50, brokerType: "longbridge" },
  );

  it("remaining percent counts the broker's other enabled allocations, each clamped to 100", () => {
    expect(remainingPercent(list, "ibkr", "a")).toBe(0);
    expect(remainingPercent(list, "ibkr", "b")).toBe(60);
    expect(remainingPercent(list, "longbridge", "x")).toBe(50);
  });

  it("clamps a requested percent to what remains, a non-number counting as 0.01", () => {
    expect(clampRequestedPercent(30, 0)).toBe(0);
    expect(clampRequestedPercent(NaN, 20)).toBe(0.01);
    expect(clampRequestedPercent(0, 20)).toBe(0.01);
    expect(clampRequestedPercent(35, 20)).toBe(20);
    expect(clampRequestedPercent(12.5, 20)).toBe(12.5);
  });

  it("parses a typed percent", () => {
    expect([parsePercentText("  "), parsePercentText("12.5"), parsePercentText("abc"), parsePercentText("Infinity")]).toEqual([null, 12.5, null, null]);
  });
});

describe("applying a portfolio", () => {
  const current = allocations(
    { strategyId: "a", strategyName: "Old A", allocationPercent: 40, executionSession: "after_hours", scheduledTime: "17:00", existingPositionPolicy: "preserve" },
    { strategyId: "z", allocationPercent: 50, brokerType: "longbridge" },
    { strategyId: "gone", allocationPercent: 10 },
  );

  it("replaces the broker's allocations, keeping what each old record had, paused", () => {
    const applied = applyPortfolio(current, "ibkr", [
      { strategyId: "a", allocationPercent: 60 },
      { strategyId: "b", strategyName: "New B", allocationPercent: 40.000000005 },
    ]);
    expect(applied.map((a) => [a.brokerType, a.strategyId])).toEqual([
      ["longbridge", "z"],
      ["ibkr", "a"],
      ["ibkr", "b"],
    ]);
    expect(applied[1]).toMatchObject({ strategyName: "Old A", allocationPercent: 60, executionSession: "after_hours", scheduledTime: "17:00", existingPositionPolicy: "preserve", paused: true, enabled: true });
    expect(applied[2]).toMatchObject({ strategyName: "New B", executionSession: "regular", scheduledTime: "11:00", executionTiming: "fixed", paused: true });
  });

  it("refuses portfolios it cannot apply", () => {
    const rows: Array<[unknown[], string]> = [
      [[], PORTFOLIO_MESSAGES.empty],
      [[{ strategyId: "a", allocationPercent: 0 }], PORTFOLIO_MESSAGES.range],
      [[{ strategyId: "a", allocationPercent: 100.5 }], PORTFOLIO_MESSAGES.range],
      [[{ strategyId: "", allocationPercent: 10 }], PORTFOLIO_MESSAGES.range],
      [[{ strategyId: "a", allocationPercent: 10 }, { strategyId: "a", allocationPercent: 10 }], PORTFOLIO_MESSAGES.unique],
      [[{ strategyId: "a", allocationPercent: 60 }, { strategyId: "b", allocationPercent: 40.1 }], PORTFOLIO_MESSAGES.total],
    ];
    for (const [items, message] of rows) expect(() => applyPortfolio(current, "ibkr", items as never)).toThrow(message);
  });
});

describe("symbol ownership", () => {
  const list = allocations({ strategyId: "a", allocationPercent: 50 }, { strategyId: "b", allocationPercent: 50, brokerType: "longbridge" });
  const current = [
    { symbol: "QQQ", status: "manual" as const },
    { symbol: "TLT", status: "review_required" as const, legacyPreservedQuantity: 3 },
  ];

  it("marks the allowlisted symbols of the broker's signals managed and keeps the rest", () => {
    const updated = updateSymbolOwnership({ localAccountHash: "h" }, list, "ibkr", current, { a: { allowedInstruments: [" qqq", "SPY", ""] }, b: { allowedInstruments: ["700"] } }, "2026-03-20T15:00:00.000Z");
    expect(updated).toEqual([
      { symbol: "QQQ", status: "managed", updatedAt: "2026-03-20T15:00:00.000Z" },
      { symbol: "SPY", status: "managed", updatedAt: "2026-03-20T15:00:00.000Z" },
      { symbol: "TLT", status: "review_required", legacyPreservedQuantity: 3 },
    ]);
  });

  it("gives back the current list itself, stamps kept, when every symbol is managed already; a change of status or a preserved quantity is a change", () => {
    const managed: SymbolOwnershipEntry[] = [
      { symbol: "QQQ", status: "managed", updatedAt: "2026-03-19T15:00:00.000Z" },
      { symbol: "SPY", status: "managed", updatedAt: "2026-03-19T15:00:00.000Z" },
    ];
    const signals = { a: { allowedInstruments: ["QQQ", "SPY"] } };
    expect(updateSymbolOwnership({ localAccountHash: "h" }, list, "ibkr", managed, signals, "2026-03-20T15:00:00.000Z")).toBe(managed);
    const rows: Array<[string, SymbolOwnershipEntry[]]> = [
      ["manual", [managed[0]!, { symbol: "SPY", status: "manual" }]],
      ["preserved quantity", [managed[0]!, { ...managed[1]!, legacyPreservedQuantity: 2 }]],
      ["missing", [managed[0]!]],
    ];
    for (const [, current] of rows) {
      const updated = updateSymbolOwnership({ localAccountHash: "h" }, list, "ibkr", current, signals, "2026-03-20T15:00:00.000Z");
      expect(updated).not.toBe(current);
      expect(updated).toEqual(["QQQ", "SPY"].map((symbol) => ({ symbol, status: "managed", updatedAt: "2026-03-20T15:00:00.000Z" })));
    }
  });

  it("changes nothing without a snapshot", () => {
    expect(updateSymbolOwnership(null, list, "ibkr", current, { a: { allowedInstruments: ["SPY"] } }, "x")).toEqual(current);
  });
});

describe("owner, account and records", () => {
  const full = state({
    ownerUserId: "user-1",
    allocations: [{ strategyId: "a", allocationPercent: 10 }],
    accountHashByBroker: { ibkr: "ibkr_1", longbridge: "longbridge_1" },
    activeSignalsByBroker: { ibkr: {}, longbridge: {} },
    lastActivationBoundaryByBroker: { ibkr: { a: "2026-03-20T14:00:00Z" }, longbridge: { b: "2026-03-20T14:00:00Z" } },
    symbolOwnershipByBroker: { ibkr: [{ symbol: "SPY", status: "managed" }], longbridge: [] },
    exitEvidenceByBroker: {
      ibkr: { a: [{ effectiveAt: "2026-03-19T14:00:00Z", symbols: ["TLT"], signal: { payload: "{}", payloadHash: "h", signature: "s", signatureAlgorithm: "Ed25519", signatureKeyId: "k" } }] },
      longbridge: {},
    },
    intents: [
      { id: "i1", status: "submitted", localAccountHash: "ibkr_1" },
      { id: "i2", status: "filled", localAccountHash: "ibkr_1" },
      { id: "i3", status: "planned", localAccountHash: "" },
    ],
    strategyRunLogs: [{ id: "l1" }],
  });

  it("a new bootstrap user empties what belongs to the old one and keeps the set-up", () => {
    const next = adoptOwner(full, "user-2");
    expect(next).toMatchObject({ ownerUserId: "user-2", activeSignalsByBroker: {}, lastActivationBoundaryByBroker: {}, symbolOwnershipByBroker: {}, exitEvidenceByBroker: {}, intents: [], strategyRunLogs: [] });
    expect([next.allocations, next.riskLimits, next.accountHashByBroker]).toEqual([full.allocations, full.riskLimits, full.accountHashByBroker]);
    expect(adoptOwner(full, "user-1")).toBe(full);
    const unowned = adoptOwner({ ...full, ownerUserId: null }, "user-2");
    expect([unowned.ownerUserId, unowned.intents.length]).toEqual(["user-2", 3]);
  });

  it("another IBKR account clears only what was learnt about IBKR", () => {
    const next = changeIbkrAccount(full, "U999");
    expect(next.ibkrConnection.account).toBe("U999");
    expect(next.accountHashByBroker).toEqual({ longbridge: "longbridge_1" });
    expect(Object.keys(next.activeSignalsByBroker)).toEqual(["longbridge"]);
    expect(Object.keys(next.lastActivationBoundaryByBroker)).toEqual(["longbridge"]);
    expect(Object.keys(next.symbolOwnershipByBroker)).toEqual(["longbridge"]);
    // IBKR's proofs are emptied, not removed: an absent record would be filled again from the
    // old account's adopted signals.
    expect(next.exitEvidenceByBroker).toEqual({ longbridge: full.exitEvidenceByBroker.longbridge, ibkr: {} });
  });

  it("clearing completed records keeps active intents with an account hash and says so", () => {
    const next = clearCompletedRecords(full, clock);
    expect(next.intents.map((i) => i.id)).toEqual(["i1"]);
    expect(next.auditEvents[0]).toMatchObject({ level: "warn", message: "已清除本地已完成执行记录" });
    expect(clearCompletedRecords({ ...full, locale: "en" }, clock).auditEvents[0]?.message).toBe("Cleared completed local execution records");
  });

  it("sign-out forgets the boundaries and the exit evidence; an expired session keeps them", () => {
    expect(clearServiceState(full, "sign_out").lastActivationBoundaryByBroker).toEqual({});
    expect(clearServiceState(full, "sign_out").exitEvidenceByBroker).toEqual({});
    const expired = clearServiceState(full, "expired");
    expect(expired.lastActivationBoundaryByBroker).toEqual(full.lastActivationBoundaryByBroker);
    expect(expired.exitEvidenceByBroker).toEqual(full.exitEvidenceByBroker);
    expect([expired.activeSignalsByBroker, expired.symbolOwnershipByBroker]).toEqual([{}, {}]);
  });

  it("a new run outcome replaces the one with its id and goes first", () => {
    const outcome = (id: string, message: string) => ({ id, brokerType: "ibkr" as const, boundaryIds: [], strategyIds: [], status: "blocked" as const, recordedAt: "t", message, gateIds: [] });
    const list = recordRunOutcome([outcome("x", "old"), outcome("y", "y")], outcome("x", "new"));
    expect(list.map((o) => [o.id, o.message])).toEqual([["x", "new"], ["y", "y"]]);
  });
});
