import { describe, expect, it, vi } from "vitest";
import {
  LOCAL_STATE_KEY,
  SAVE_FAILED,
  auditSnapshot,
  createSaveChain,
  defaultLocalState,
  loadLocalState,
  migrateLocalState,
  type Clock,
  type LocalState,
} from "../../src/state/local_state";
import { recordAutomaticRunOutcome } from "../../src/domain/scheduler/runs";
import { memoryStorage } from "./storage";

const NOW = Date.parse("2026-03-20T15:00:00Z");
const clock: Clock = { now: () => NOW, random: () => 0.5 };

function load(stored: unknown): LocalState {
  return loadLocalState(memoryStorage({ [LOCAL_STATE_KEY]: JSON.stringify(stored) }), clock);
}

const verifiedSignal = {
  signalId: "sig-1",
  strategyId: "alpha",
  signalVersion: 2,
  market: "US_ETF",
  targetMode: "positions",
  targetPositions: [{ symbol: "SPY", weight: 0.9 }],
  cashWeight: 0.1,
  allowedInstruments: ["SPY"],
  policyHash: "p",
  payloadHash: "00",
  signatureAlgorithm: "Ed25519",
  signatureKeyId: "desktop-ed25519-production-2026-07",
  signatureVerified: true,
  signature: "c2ln",
  revoked: false,
};

// An earlier signal's envelope as the exit evidence keeps it; the core verifies it.
const exitEnvelope = { payload: '{"signal_id":"sig-0"}', payloadHash: "ab", signature: "c2ln", signatureAlgorithm: "Ed25519", signatureKeyId: "k" };

const failedIntent = {
  schemaVersion: 4,
  id: "intent-1",
  strategyId: "alpha+beta",
  signalId: "s1+s2",
  brokerType: "ibkr",
  localAccountHash: "ibkr_abc",
  status: "failed",
  createdAt: "2026-03-20T14:00:05Z",
  updatedAt: "2026-03-20T14:00:06Z",
  startedAt: "2026-03-20T14:00:05Z",
  message: "IBKR execution snapshot failed: no quote",
  children: [{ id: "c1", symbol: "SPY", side: "buy", requestedQuantity: 1, filledQuantity: 0 }],
  targetRows: [],
  strategyContributions: [],
  riskSnapshot: {},
};

const submittedOutcome = {
  id: "ibkr:b1",
  brokerType: "ibkr",
  boundaryIds: ["b1", 7],
  strategyIds: ["beta", "alpha"],
  status: "submitted",
  recordedAt: "2026-03-20T10:00:00-04:00",
  message: "Submitted to broker",
};

// One stored record per rule of the loader; each row names what must come out of it.
const MIGRATIONS: Array<{ rule: string; stored: unknown; check: (state: LocalState) => void }> = [
  {
    rule: "obsolete keys are dropped and stored keys laid over the defaults",
    stored: { executionMode: "manual", selectedStrategyId: "", scheduledTime: "10:00", locale: "en", ownerUserId: "u1", brokerType: "longbridge" },
    check: (s) => {
      expect(Object.keys(s).sort()).toEqual(Object.keys(defaultLocalState(clock)).sort());
      expect([s.locale, s.ownerUserId, s.brokerType]).toEqual(["en", "u1", "longbridge"]);
    },
  },
  {
    rule: "theme: light stays, anything else is dark",
    stored: { theme: "solarized" },
    check: (s) => expect(s.theme).toBe("dark"),
  },
  {
    rule: "account hashes: trimmed non-empty texts only",
    stored: { accountHashByBroker: { ibkr: "  ibkr_abc  ", longbridge: "   " } },
    check: (s) => expect(s.accountHashByBroker).toEqual({ ibkr: "ibkr_abc" }),
  },
  {
    rule: "adopted signals survive but must be verified again; malformed ones go",
    stored: {
      activeSignalsByBroker: {
        ibkr: { alpha: verifiedSignal, beta: { ...verifiedSignal, signalVersion: 1 }, gamma: { ...verifiedSignal, cashWeight: "0.1" } },
      },
    },
    check: (s) => {
      expect(Object.keys(s.activeSignalsByBroker.ibkr ?? {})).toEqual(["alpha"]);
      expect(s.activeSignalsByBroker.ibkr?.alpha?.signatureVerified).toBe(false);
    },
  },
  {
    rule: "exit evidence: entries with the five envelope texts, a time that reads and a symbol; symbols cleaned",
    stored: {
      exitEvidenceByBroker: {
        ibkr: {
          alpha: [
            { effectiveAt: "2026-03-19T14:00:00Z", symbols: [" tlt", "TLT", "", 7], signal: exitEnvelope },
            { effectiveAt: "Thursday", symbols: ["QQQ"], signal: exitEnvelope },
            { effectiveAt: "2026-03-19T14:00:00Z", symbols: ["QQQ"], signal: { ...exitEnvelope, signature: null } },
          ],
          beta: [{ effectiveAt: "2026-03-19T14:00:00Z", symbols: [], signal: exitEnvelope }],
          gamma: "nothing",
        },
      },
    },
    check: (s) =>
      expect(s.exitEvidenceByBroker).toEqual({ ibkr: { alpha: [{ effectiveAt: "2026-03-19T14:00:00Z", symbols: ["TLT"], signal: exitEnvelope }] } }),
  },
  {
    rule: "activation boundaries: parsable times only, in canonical form",
    stored: { lastActivationBoundaryByBroker: { ibkr: { alpha: "2026-03-20T11:00:00-04:00", beta: "yesterday" } } },
    check: (s) => expect(s.lastActivationBoundaryByBroker).toEqual({ ibkr: { alpha: "2026-03-20T15:00:00.000Z" } }),
  },
  {
    rule: "symbol ownership: cleaned entries plus preserved positions of old versions, by symbol",
    stored: {
      symbolOwnershipByBroker: {
        ibkr: [
          { symbol: " spy ", status: "manual", updatedAt: "bad", legacyPreservedQuantity: 1.123456789 },
          { symbol: "", status: "managed" },
          { symbol: "QQQ", status: "owned" },
        ],
      },
      preservedPositionsByBroker: { ibkr: { SPY: 3, aapl: 2.5, TSLA: 0 }, longbridge: [{ symbol: "700", quantity: 100 }] },
    },
    check: (s) => {
      expect(s.symbolOwnershipByBroker.ibkr).toEqual([
        { symbol: "AAPL", status: "review_required", legacyPreservedQuantity: 2.5 },
        { symbol: "SPY", status: "manual", legacyPreservedQuantity: 1.12345679 },
      ]);
      expect(s.symbolOwnershipByBroker.longbridge).toEqual([{ symbol: "700", status: "review_required", legacyPreservedQuantity: 100 }]);
    },
  },
  {
    rule: "allocations: each one rewritten; a regular time outside the session takes its default",
    stored: {
      allocations: [
        { strategyId: "a", strategyName: "A", allocationPercent: "40", executionSession: "regular", scheduledTime: "09:00", existingPositionPolicy: "keep", ownershipModelVersion: 1, executionTiming: "late", resumedAt: "soon", automationEnabled: true },
        { strategyId: "b", strategyName: "B", brokerType: "longbridge", allocationPercent: 20, executionSession: "overnight", scheduledTime: "03:49", enabled: false, ownershipModelVersion: 2, resumedAt: "2026-03-19T12:00:00Z", automationEnabled: true },
        { strategyId: "c", strategyName: "C", allocationPercent: 10, executionSession: "overnight", scheduledTime: "03:50", automationEnabled: false },
      ],
    },
    check: (s) => {
      expect(s.allocations).toEqual([
        { strategyId: "a", strategyName: "A", brokerType: "ibkr", allocationPercent: 0, enabled: true, automationEnabled: true, existingPositionPolicy: "adopt", executionSession: "regular", executionTiming: "fixed", paused: false, scheduledTime: "11:00" },
        { strategyId: "b", strategyName: "B", brokerType: "longbridge", allocationPercent: 20, enabled: false, automationEnabled: true, existingPositionPolicy: "adopt", ownershipModelVersion: 2, executionSession: "overnight", executionTiming: "fixed", paused: false, resumedAt: "2026-03-19T12:00:00Z", scheduledTime: "03:49" },
        { strategyId: "c", strategyName: "C", brokerType: "ibkr", allocationPercent: 10, enabled: true, automationEnabled: true, existingPositionPolicy: "adopt", executionSession: "overnight", executionTiming: "fixed", paused: true, scheduledTime: "20:30" },
      ]);
    },
  },
  {
    rule: "allocations: the single allocation of old versions, with the record-level time and mode",
    stored: { allocation: { strategyId: "a", strategyName: "A", allocationPercent: 50 }, scheduledTime: "14:30", executionMode: "scheduled_automatic", brokerType: "longbridge" },
    check: (s) => {
      expect(s.allocations).toHaveLength(1);
      expect(s.allocations[0]).toMatchObject({ strategyId: "a", brokerType: "longbridge", scheduledTime: "14:30", paused: false, automationEnabled: true });
    },
  },
  {
    rule: "allocations: only a selected strategy of old versions becomes 35 %, paused without automatic mode",
    stored: { selectedStrategyId: "alpha", allocations: [] },
    check: (s) => expect(s.allocations).toEqual([
      { strategyId: "alpha", strategyName: "alpha", brokerType: "ibkr", allocationPercent: 35, enabled: true, automationEnabled: true, existingPositionPolicy: "adopt", executionSession: "regular", executionTiming: "fixed", paused: true, scheduledTime: "11:00" },
    ]),
  },
  {
    rule: "IBKR connection: blank host, fractional port and text client id take the defaults; account trimmed",
    stored: { ibkrConnection: { host: "  ", port: 4001.5, clientId: "7", account: " DU123 " } },
    check: (s) => expect(s.ibkrConnection).toEqual({ host: "127.0.0.1", port: 4002, clientId: 92, account: "DU123" }),
  },
  {
    rule: "IBKR connection: a port the core cannot take loads as 4002, a client id beyond 32 bits as 92",
    stored: { ibkrConnection: { host: " gw.local ", port: 70000, clientId: 2 ** 31, account: "U1" } },
    check: (s) => expect(s.ibkrConnection).toEqual({ host: "gw.local", port: 4002, clientId: 92, account: "U1" }),
  },
  {
    rule: "IBKR connection: the extreme valid values stay",
    stored: { ibkrConnection: { host: "h", port: 65535, clientId: -(2 ** 31), account: "" } },
    check: (s) => expect(s.ibkrConnection).toEqual({ host: "h", port: 65535, clientId: -(2 ** 31), account: "" }),
  },
  {
    rule: "risk limits of settings version 1: a 0.6 band becomes 0.3; interval rounded and clamped; minimum capped",
    stored: { riskSettingsVersion: 1, riskLimits: { limitPriceBandPercent: 0.6, childOrderIntervalSeconds: 0.4, minimumRebalanceNotional: 2_000_000, driftPercent: 3 } },
    check: (s) => {
      expect(s.riskSettingsVersion).toBe(3);
      expect(s.riskLimits).toEqual({ maxAllocationPercent: 100, maxSingleOrderNotional: 15000, minimumRebalanceNotional: 1_000_000, cashBufferPercent: 2, driftPercent: 3, limitPriceBandPercent: 0.3, childOrderIntervalSeconds: 1 });
    },
  },
  {
    rule: "risk limits of settings version 2 keep a 0.6 band; a long interval is 60, a negative minimum the default",
    stored: { riskSettingsVersion: 2, riskLimits: { limitPriceBandPercent: 0.6, childOrderIntervalSeconds: 75, minimumRebalanceNotional: -1 } },
    check: (s) => expect(s.riskLimits).toMatchObject({ limitPriceBandPercent: 0.6, childOrderIntervalSeconds: 60, minimumRebalanceNotional: 500 }),
  },
  {
    rule: "risk limits: a non-number interval is 5",
    stored: { riskLimits: { childOrderIntervalSeconds: "fast" } },
    check: (s) => expect(s.riskLimits.childOrderIntervalSeconds).toBe(5),
  },
  {
    rule: "audit events and intents as stored; the default audit list when there is none",
    stored: { auditEvents: "none", intents: [failedIntent] },
    check: (s) => {
      expect(s.auditEvents).toEqual([{ id: "audit_initial", at: "2026-03-20T15:00:00.000Z", level: "info", message: "Local desktop executor initialized", text: { key: "run.executorInitialized" } }]);
      expect(s.intents).toEqual([failedIntent]);
    },
  },
  {
    rule: "run outcomes: invalid ones dropped, lists reduced to texts, the old notional message replaced",
    stored: {
      automaticRunOutcomes: [
        { id: "ibkr:x", brokerType: "ibkr", boundaryIds: ["x"], strategyIds: ["a"], status: "blocked", recordedAt: "2026-03-20T14:00:00Z", message: "未执行：单笔或本次执行金额超过限制", gateIds: ["notional"] },
        { id: "ibkr:y", brokerType: "ibkr", boundaryIds: ["y"], strategyIds: ["a"], status: "blocked", recordedAt: "2026-03-20T14:00:00Z", message: "未执行：单笔或本次执行金额超过限制", gateIds: ["notional", "market"] },
        { id: "ibkr:z", brokerType: "ibkr", boundaryIds: ["z"], strategyIds: ["a"], status: "running", recordedAt: "2026-03-20T14:00:00Z", message: "m" },
        { id: "ibkr:w", brokerType: "ibkr", boundaryIds: ["w"], strategyIds: ["a"], status: "skipped", recordedAt: "not a time", message: "m" },
      ],
    },
    check: (s) => {
      expect(s.automaticRunOutcomes.map((o) => [o.id, o.message])).toEqual([
        ["ibkr:x", "未执行：订单拆分检查未通过；未提交任何订单"],
        ["ibkr:y", "未执行：单笔或本次执行金额超过限制"],
      ]);
      expect(s.automaticRunOutcomes[0]?.recordedAt).toBe("2026-03-20T14:00:00.000Z");
    },
  },
  {
    rule: "run outcomes: a submitted run whose intent failed before any order becomes blocked",
    stored: {
      intents: [failedIntent],
      automaticRunOutcomes: [
        submittedOutcome,
        { ...submittedOutcome, id: "ibkr:b2", message: "已提交券商执行，等待回报" },
        { ...submittedOutcome, id: "ibkr:b3", recordedAt: "2026-03-20T14:00:16Z" },
        { ...submittedOutcome, id: "ibkr:b4", strategyIds: ["alpha"] },
        { ...submittedOutcome, id: "ibkr:b5", brokerType: "longbridge" },
      ],
    },
    check: (s) => {
      expect(s.automaticRunOutcomes.map((o) => [o.id, o.status, o.message])).toEqual([
        ["ibkr:b1", "blocked", "Not executed: IBKR execution snapshot failed: no quote; no order was submitted to IBKR"],
        ["ibkr:b2", "blocked", "未执行：IBKR execution snapshot failed: no quote；未提交任何 IBKR 订单"],
        ["ibkr:b3", "submitted", "Submitted to broker"],
        ["ibkr:b4", "submitted", "Submitted to broker"],
        ["ibkr:b5", "submitted", "Submitted to broker"],
      ]);
      expect(s.automaticRunOutcomes[0]?.boundaryIds).toEqual(["b1"]);
    },
  },
  {
    rule: "run outcomes: one written without gate ids reads as naming none, and the same refusal of its group again is recorded over it",
    stored: {
      automaticRunOutcomes: [{ id: "ibkr:g", brokerType: "ibkr", boundaryIds: ["g"], strategyIds: ["a"], status: "blocked", recordedAt: "2026-03-20T14:00:00Z", message: "m" }],
    },
    check: (s) => {
      expect(s.automaticRunOutcomes[0]?.gateIds).toEqual([]);
      const again = recordAutomaticRunOutcome(s.automaticRunOutcomes, { brokerType: "ibkr", boundaryIds: ["g"], strategyIds: ["a"], status: "blocked", message: "m", gateIds: ["broker"] }, NOW);
      expect([again.changed, again.outcomes.map((o) => o.gateIds)]).toEqual([true, [["broker"]]]);
    },
  },
  {
    rule: "run outcomes: at most 100 kept",
    stored: {
      automaticRunOutcomes: Array.from({ length: 120 }, (_, i) => ({ ...submittedOutcome, id: `ibkr:${i}` })),
    },
    check: (s) => expect(s.automaticRunOutcomes.map((o) => o.id)).toEqual(Array.from({ length: 100 }, (_, i) => `ibkr:${i}`)),
  },
  {
    rule: "run logs: stored entries are validated, their times made canonical",
    stored: {
      strategyRunLogs: [
        { id: "l1", strategyId: "alpha", brokerType: "ibkr", at: "2026-03-20T10:00:00-04:00", type: "app_started", level: "info", details: {} },
        { id: "l2", strategyId: "alpha", brokerType: "ibkr", at: "2026-03-20T10:00:00Z", type: "app_started" },
      ],
    },
    check: (s) => expect(s.strategyRunLogs.map((l) => [l.id, l.at])).toEqual([["l1", "2026-03-20T14:00:00.000Z"]]),
  },
  {
    rule: "run logs: rebuilt from the intents when no stored entry survives",
    stored: {
      strategyRunLogs: [{ id: "broken" }],
      intents: [
        {
          ...failedIntent,
          strategyContributions: [{ strategyId: "alpha" }],
          children: [{ id: "c1", symbol: "SPY", side: "buy", requestedQuantity: 1, limitPrice: 500, filledQuantity: 0, averageFillPrice: 0, orderType: "limit", status: "failed" }],
        },
      ],
    },
    check: (s) =>
      expect(s.strategyRunLogs.map((l) => l.id).sort()).toEqual(["strategy_log_intent-1_alpha_history_execution_failed", "strategy_log_intent-1_alpha_plan"]),
  },
];

describe("loading the local state", () => {
  for (const row of MIGRATIONS) {
    it(row.rule, () => row.check(load(row.stored)));
  }

  it("gives the default record without storage, without a stored text, or for a text that does not parse", () => {
    const expected = defaultLocalState(clock);
    expect(loadLocalState(null, clock)).toEqual(expected);
    expect(loadLocalState(memoryStorage({}), clock)).toEqual(expected);
    expect(loadLocalState(memoryStorage({ [LOCAL_STATE_KEY]: "{broken" }), clock)).toEqual(expected);
    const throwing = { getItem: () => { throw new Error("denied"); }, setItem: () => {}, removeItem: () => {} };
    expect(loadLocalState(throwing, clock)).toEqual(expected);
    expect(expected.ibkrConnection).toEqual({ host: "127.0.0.1", port: 4002, clientId: 92, account: "" });
  });

  it("loads what it saved unchanged", () => {
    const once = load({
      allocations: [{ strategyId: "a", strategyName: "A", allocationPercent: 30, automationEnabled: true }],
      theme: "light",
      exitEvidenceByBroker: { longbridge: { a: [{ effectiveAt: "2026-03-19T14:00:00Z", symbols: ["QQQ", "TLT"], signal: exitEnvelope }] } },
    });
    expect(once.exitEvidenceByBroker.longbridge?.a).toHaveLength(1);
    expect(migrateLocalState(JSON.parse(JSON.stringify(once)), clock)).toEqual(once);
  });
});

describe("the audit snapshot", () => {
  it("counts what the core records, with exactly the nine keys in order", () => {
    const state = load({
      ibkrConnection: { host: "gw", port: 4001, clientId: 1, account: "" },
      allocations: [
        { strategyId: "a", allocationPercent: 10, automationEnabled: true },
        { strategyId: "b", allocationPercent: 10, automationEnabled: false },
        { strategyId: "c", allocationPercent: 10, enabled: false },
      ],
      intents: [{ status: "submitted" }, { status: "filled" }, { status: "cancel_requested" }, { status: "planned" }],
      activeSignalsByBroker: { ibkr: { a: verifiedSignal }, longbridge: { b: verifiedSignal } },
    });
    const snapshot = auditSnapshot(state, "2026-03-20T15:00:00.000Z");
    expect(Object.keys(snapshot)).toEqual([
      "schemaVersion",
      "writtenAt",
      "allocationCount",
      "enabledAllocationCount",
      "automationEnabledCount",
      "pendingIntentCount",
      "activeSignalCount",
      "brokerHost",
      "brokerPort",
    ]);
    // Automation is always on after load, so every enabled allocation counts.
    expect(snapshot).toEqual({
      schemaVersion: 1,
      writtenAt: "2026-03-20T15:00:00.000Z",
      allocationCount: 3,
      enabledAllocationCount: 2,
      automationEnabledCount: 2,
      pendingIntentCount: 3,
      activeSignalCount: 1,
      brokerHost: "gw",
      brokerPort: 4001,
    });
  });
});

describe("the save chain", () => {
  it("reports a failed snapshot, keeps local storage written and still runs the next saves in order", async () => {
    const storage = memoryStorage({});
    const order: string[] = [];
    const reports: string[] = [];
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const write = vi.fn(async (snapshot: { allocationCount: number }) => {
      order.push(`start ${snapshot.allocationCount}`);
      if (snapshot.allocationCount === 1) await gate;
      if (snapshot.allocationCount === 2) {
        order.push("fail 2");
        throw new Error("Invalid execution audit snapshot");
      }
      order.push(`done ${snapshot.allocationCount}`);
    });
    const save = createSaveChain({ storage, writeAuditSnapshot: write, now: () => NOW, report: (message) => reports.push(message) });
    const base = defaultLocalState(clock);
    const allocation = load({ allocations: [{ strategyId: "a", allocationPercent: 10 }] }).allocations[0]!;
    const withCount = (n: number): LocalState => ({ ...base, allocations: Array.from({ length: n }, () => allocation) });
    const first = save(withCount(1));
    const second = save(withCount(2));
    const third = save(withCount(3));
    // The second save waits for the first to finish before it touches storage.
    await Promise.resolve();
    expect(JSON.parse(storage.getItem(LOCAL_STATE_KEY)!).allocations).toHaveLength(1);
    release();
    expect(await Promise.all([first, second, third])).toEqual([true, false, true]);
    expect(order).toEqual(["start 1", "done 1", "start 2", "fail 2", "start 3", "done 3"]);
    expect(reports).toEqual([SAVE_FAILED]);
    expect(JSON.parse(storage.getItem(LOCAL_STATE_KEY)!).allocations).toHaveLength(3);
  });

  it("outside the desktop shell only writes local storage", async () => {
    const storage = memoryStorage({});
    const save = createSaveChain({ storage, now: () => NOW });
    expect(await save(defaultLocalState(clock))).toBe(true);
    expect(storage.getItem(LOCAL_STATE_KEY)).toBe(JSON.stringify(defaultLocalState(clock)));
  });
});
