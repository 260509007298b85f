import { afterEach, describe, expect, it, vi } from "vitest";
import { nextRefresh } from "../../src/automation/quote_recovery";
import {
  IbkrAdapter,
  LongbridgeAdapter,
  carryQuotes,
  executionRequest,
  missingQuotes,
  type RunInput,
} from "../../src/api/brokers";
import { recordPayload, verifyAndMap, type VerifiedSignal } from "../../src/domain/signals";
import { TRUSTED_KEYS } from "../../src/domain/signals/trusted_keys";
import { installPageBridge, removePageBridge } from "../page_bridge";
import { preCloseFields, signed, v2Fields } from "../support/signing";

afterEach(removePageBridge);

// The core's side: every call the page posts, answered when the test says so.
function scriptedCore() {
  const native = installPageBridge();
  const invokes = () => native.posted.filter((m) => m.kind === "invoke");
  return {
    native,
    invokes,
    async call(n: number) {
      await vi.waitFor(() => expect(invokes().length).toBeGreaterThan(n));
      return invokes()[n];
    },
    answer: (id: number, value: unknown) => native.deliver({ kind: "result", id, ok: true, value }),
    fail: (id: number, error: string) => native.deliver({ kind: "result", id, ok: false, error }),
    progress: (channel: number, message: unknown) => native.deliver({ kind: "channel", channel, message }),
  };
}

const NOW = Date.parse("2026-03-20T19:30:00Z");

function verified(fields: Record<string, unknown>): VerifiedSignal {
  vi.setSystemTime(NOW);
  try {
    return verifyAndMap(signed(fields), TRUSTED_KEYS);
  } finally {
    vi.useRealTimers();
  }
}

const alpha = verified(v2Fields({ strategy_id: "alpha", signal_id: "sig-a" }));
const beta = verified(preCloseFields({ strategy_id: "beta", signal_id: "sig-b" }));

function runInput(overrides: Partial<RunInput<VerifiedSignal, unknown>> = {}): RunInput<VerifiedSignal, unknown> {
  return {
    allocations: [
      { strategyId: "alpha", allocationPercent: 40, enabled: true },
      { strategyId: "beta", allocationPercent: 30, enabled: true, executionSession: "after_hours" },
      { strategyId: "gamma", allocationPercent: 0, enabled: true },
      { strategyId: "delta", allocationPercent: 20, enabled: false },
    ],
    authorizations: [{ payload: '{"a":1}', payloadHash: "ab", signature: "c2ln", signatureAlgorithm: "Ed25519", signatureKeyId: "k" }],
    executionStrategyIds: ["alpha", "beta"],
    executionSymbols: ["QQQ", "SPY"],
    settings: { host: "  ", port: undefined, clientId: 7, account: "   " },
    snapshot: { localAccountHash: "ibkr_0123456789abcdef01234567" },
    executionSession: "regular",
    plan: {
      intentId: "intent-1",
      rows: [
        { symbol: "QQQ", quote: 400, targetQuantity: 3 },
        { symbol: "SPY", quote: 500, targetQuantity: 0 },
        { symbol: "TLT", quote: 0, targetQuantity: 5 },
      ],
    },
    riskLimits: {
      cashBufferPercent: 2,
      driftPercent: 1,
      limitPriceBandPercent: 0.3,
      maxSingleOrderNotional: 15000,
      minimumRebalanceNotional: 500,
      childOrderIntervalSeconds: 5,
    },
    signalsByStrategyId: { alpha, beta },
    onProgress: () => {},
    ...overrides,
  };
}

describe("the execution request", () => {
  it("writes the twenty-one keys in order with the defaults, the canonical payloads, the priced targets and the exit signals", () => {
    // An exit signal goes as its five envelope keys, whatever else the run holds of it.
    const kept = { payload: '{"b":2}', payloadHash: "cd", signature: "c2ln", signatureAlgorithm: "Ed25519", signatureKeyId: "k", effectiveAt: "2026-03-19T19:00:00Z" };
    const request = executionRequest(runInput({ exitSignals: [kept] }), recordPayload);
    const sign = (s: VerifiedSignal) => ({ payloadHash: s.payloadHash, signature: s.signature, signatureAlgorithm: "Ed25519", signatureKeyId: s.signatureKeyId });
    const expected = {
      account: null,
      cashBufferPercent: 2,
      clientId: 7,
      driftPercent: 1,
      executionSession: "regular",
      executionStrategyIds: ["alpha", "beta"],
      executionSymbols: ["QQQ", "SPY"],
      signedAuthorizations: [{ payload: '{"a":1}', payloadHash: "ab", signature: "c2ln", signatureAlgorithm: "Ed25519", signatureKeyId: "k" }],
      fillTimeoutSeconds: 60,
      host: "127.0.0.1",
      intentId: "intent-1",
      limitPriceBandPercent: 0.3,
      localAccountHash: "ibkr_0123456789abcdef01234567",
      maxSingleOrderNotional: 15000,
      minimumRebalanceNotional: 500,
      sessionSafetyBufferSeconds: 120,
      childOrderIntervalSeconds: 5,
      signedStrategies: [
        { allocationPercent: 40, executionSession: "regular", payload: recordPayload(alpha), ...sign(alpha) },
        { allocationPercent: 30, executionSession: "after_hours", payload: recordPayload(beta), ...sign(beta) },
      ],
      targets: [
        { symbol: "QQQ", targetQuantity: 3 },
        { symbol: "SPY", targetQuantity: 0 },
      ],
      port: 4002,
      exitSignals: [{ payload: '{"b":2}', payloadHash: "cd", signature: "c2ln", signatureAlgorithm: "Ed25519", signatureKeyId: "k" }],
    };
    // The exact text, so the key order is checked as well.
    expect(JSON.stringify(request)).toBe(JSON.stringify(expected));
    // The payload is the signed text itself: its hash is the one the service signed.
    expect(JSON.parse(request.signedStrategies[1]!.payload).signal_phase).toBe("pre_close");
    // A run without exits sends an empty list.
    expect(executionRequest(runInput(), recordPayload).exitSignals).toEqual([]);
  });

  it("fails the run before any command when an allocation has no verified signal", async () => {
    const core = scriptedCore();
    const adapter = new IbkrAdapter<VerifiedSignal>(recordPayload);
    const input = runInput({ signalsByStrategyId: { alpha } });
    await expect(adapter.executePlan(input)).rejects.toThrow("Missing signed signal for beta");
    expect(core.invokes()).toEqual([]);
  });
});

describe("the IBKR adapter", () => {
  it("normalises the snapshot arguments", async () => {
    const core = scriptedCore();
    const adapter = new IbkrAdapter<VerifiedSignal>(recordPayload);
    const read = adapter.readSnapshot({ host: " ", account: "  " }, [" spy", "SPY", "", "qqq ", "Spy"]);
    const call = await core.call(0);
    expect(call.name).toBe("ibkr_read_snapshot");
    expect(JSON.stringify(call.args)).toBe('{"account":null,"clientId":92,"host":"127.0.0.1","port":4002,"quoteSymbols":["SPY","QQQ"]}');
    core.answer(call.id, { accountAlias: "DU1", localAccountHash: "h" });
    await expect(read).resolves.toMatchObject({ accountAlias: "DU1" });
    expect(adapter.snapshot).toMatchObject({ accountAlias: "DU1" });
  });

  it("sends the request with a progress channel and hands every message to the run in order", async () => {
    const core = scriptedCore();
    const adapter = new IbkrAdapter<VerifiedSignal>(recordPayload);
    const seen: unknown[] = [];
    const run = adapter.executePlan(runInput({ onProgress: (message) => seen.push(message) }));
    const call = await core.call(0);
    expect(call.name).toBe("ibkr_execute_plan");
    expect(Object.keys(call.args)).toEqual(["onProgress", "request"]);
    expect(call.args.request).toEqual(JSON.parse(JSON.stringify(executionRequest(runInput(), recordPayload))));
    const channel = call.args.onProgress.__vrlChannel;
    core.progress(channel, { sequence: 1, status: "PendingSubmit" });
    core.progress(channel, { sequence: 1, status: "Filled" });
    core.answer(call.id, { status: "filled" });
    await expect(run).resolves.toEqual({ status: "filled" });
    expect(seen).toEqual([
      { sequence: 1, status: "PendingSubmit" },
      { sequence: 1, status: "Filled" },
    ]);
  });

  it("holds a snapshot read until the execution before it has returned, and a failure does not block the chain", async () => {
    const core = scriptedCore();
    const adapter = new IbkrAdapter<VerifiedSignal>(recordPayload);
    const run = adapter.executePlan(runInput());
    const read = adapter.readSnapshot({}, ["SPY"]);
    const reconcile = adapter.reconcileOrders({}, "h", [{ childId: "c1", orderId: 5, requestedQuantity: 1 }]);
    const execute = await core.call(0);
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(core.invokes().map((m) => m.name)).toEqual(["ibkr_execute_plan"]);
    core.fail(execute.id, "IBKR connection failed: refused");
    await expect(run).rejects.toThrow("IBKR connection failed: refused");
    const snapshot = await core.call(1);
    expect(snapshot.name).toBe("ibkr_read_snapshot");
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(core.invokes()).toHaveLength(2);
    core.answer(snapshot.id, { accountAlias: "DU1" });
    await read;
    const reconciliation = await core.call(2);
    expect(reconciliation.name).toBe("ibkr_reconcile_orders");
    core.answer(reconciliation.id, []);
    await expect(reconcile).resolves.toEqual([]);
  });

  it("answers a read asked for while the same read waits at the end of the chain with that read, and queues any other", async () => {
    const core = scriptedCore();
    const adapter = new IbkrAdapter<VerifiedSignal>(recordPayload);
    const running = adapter.readSnapshot({}, ["SPY"]);
    const first = await core.call(0);
    // Both wait behind the running read: one command answers the two.
    const waiting = adapter.readSnapshot({}, ["SPY", "QQQ"]);
    const same = adapter.readSnapshot({ host: " " }, ["spy", "qqq"]);
    // Other symbols are another read.
    const other = adapter.readSnapshot({}, ["SPY"]);
    core.answer(first.id, { accountAlias: "DU1", fetchedAt: "first" });
    await expect(running).resolves.toMatchObject({ fetchedAt: "first" });
    const second = await core.call(1);
    expect(second.args.quoteSymbols).toEqual(["SPY", "QQQ"]);
    // A read asked for once the waiting one has started is not answered by it.
    const late = adapter.readSnapshot({}, ["SPY", "QQQ"]);
    core.answer(second.id, { accountAlias: "DU1", fetchedAt: "second" });
    await expect(waiting).resolves.toMatchObject({ fetchedAt: "second" });
    await expect(same).resolves.toMatchObject({ fetchedAt: "second" });
    const third = await core.call(2);
    expect(third.args.quoteSymbols).toEqual(["SPY"]);
    core.answer(third.id, { accountAlias: "DU1", fetchedAt: "third" });
    await expect(other).resolves.toMatchObject({ fetchedAt: "third" });
    core.answer((await core.call(3)).id, { accountAlias: "DU1", fetchedAt: "fourth" });
    await expect(late).resolves.toMatchObject({ fetchedAt: "fourth" });
    // An execution queued after a waiting read: a read asked for after it runs after it.
    const before = adapter.readSnapshot({}, ["SPY"]);
    const run = adapter.executePlan(runInput());
    const after = adapter.readSnapshot({}, ["SPY"]);
    core.answer((await core.call(4)).id, { accountAlias: "DU1", fetchedAt: "before" });
    await expect(before).resolves.toMatchObject({ fetchedAt: "before" });
    const execute = await core.call(5);
    expect(execute.name).toBe("ibkr_execute_plan");
    core.answer(execute.id, { status: "filled" });
    await run;
    const reread = await core.call(6);
    expect(reread.name).toBe("ibkr_read_snapshot");
    core.answer(reread.id, { accountAlias: "DU1", fetchedAt: "after" });
    await expect(after).resolves.toMatchObject({ fetchedAt: "after" });
    expect(core.invokes()).toHaveLength(7);
  });

  it("reconciles with numeric order ids, omitted for a child without one, and sends nothing for no orders", async () => {
    const core = scriptedCore();
    const adapter = new IbkrAdapter<VerifiedSignal>(recordPayload);
    await expect(adapter.reconcileOrders({}, "h", [])).resolves.toEqual([]);
    expect(core.invokes()).toEqual([]);
    const done = adapter.reconcileOrders({ host: "gw", port: 4001, clientId: 3, account: " U1 " }, "ibkr_h", [
      { childId: "i:1", orderId: "123", requestedQuantity: 2 },
      { childId: "i:2", orderId: null, requestedQuantity: 1 },
    ]);
    const call = await core.call(0);
    expect(JSON.stringify(call.args)).toBe(
      '{"request":{"account":"U1","clientId":3,"host":"gw","localAccountHash":"ibkr_h","orders":[{"childId":"i:1","orderId":123,"requestedQuantity":2},{"childId":"i:2","requestedQuantity":1}],"port":4001}}',
    );
    core.answer(call.id, [{ childId: "i:1" }]);
    await expect(done).resolves.toEqual([{ childId: "i:1" }]);
  });

  it("connect answers with a result, dropping the snapshot on failure", async () => {
    const core = scriptedCore();
    const adapter = new IbkrAdapter<VerifiedSignal>(recordPayload);
    const first = adapter.connect({}, ["SPY"]);
    core.answer((await core.call(0)).id, { accountAlias: "DU777" });
    expect(await first).toEqual({ connected: true, snapshot: { accountAlias: "DU777" }, message: "Connected to DU777" });
    const second = adapter.connect({}, ["SPY"]);
    core.fail((await core.call(1)).id, "Timed out waiting for IBKR Gateway response");
    expect(await second).toEqual({
      connected: false,
      snapshot: null,
      message: "IBKR Gateway read failed: Timed out waiting for IBKR Gateway response",
      failure: { step: "account_read", error: "Timed out waiting for IBKR Gateway response" },
    });
    expect(adapter.snapshot).toBeNull();
    await adapter.disconnect();
    expect(core.invokes()).toHaveLength(2);
  });
});

describe("the Longbridge adapter", () => {
  it("connects, reads and disconnects through the core, without a chain of its own for those", async () => {
    const core = scriptedCore();
    const adapter = new LongbridgeAdapter<VerifiedSignal>(recordPayload);
    const connect = adapter.connect({}, ["aapl ", "AAPL"]);
    const read = adapter.readSnapshot({}, ["700"]);
    const [connectCall, readCall] = [await core.call(0), await core.call(1)];
    expect([connectCall.name, connectCall.args]).toEqual(["longbridge_connect", { quoteSymbols: ["AAPL"] }]);
    expect(readCall.name).toBe("longbridge_read_snapshot");
    core.answer(readCall.id, { accountAlias: "LB" });
    core.answer(connectCall.id, { accountAlias: "LB" });
    expect(await connect).toEqual({ connected: true, snapshot: { accountAlias: "LB" }, message: "Connected to LB (trading enabled)" });
    await read;
    const disconnect = adapter.disconnect();
    const disconnectCall = await core.call(2);
    expect([disconnectCall.name, disconnectCall.args]).toEqual(["longbridge_disconnect", {}]);
    core.answer(disconnectCall.id, null);
    await disconnect;
    expect(adapter.snapshot).toBeNull();
    const failed = adapter.connect({}, []);
    core.fail((await core.call(3)).id, "Longbridge OAuth authorization timed out");
    expect((await failed).message).toBe("Longbridge OAuth failed: Longbridge OAuth authorization timed out");
  });

  it("names the step of a failed connection: the account read after a good authorization is not an OAuth failure", async () => {
    const rows: Array<[string, string, string]> = [
      ["Longbridge OAuth authorization timed out", "authorization", "Longbridge OAuth failed: Longbridge OAuth authorization timed out"],
      ["Longbridge OAuth token refresh failed", "authorization", "Longbridge OAuth failed: Longbridge OAuth token refresh failed"],
      ["Longbridge granted permissions differ from this build's approved trading scope", "authorization", "Longbridge OAuth failed: Longbridge granted permissions differ from this build's approved trading scope"],
      ["Longbridge account request returned HTTP 500", "account_read", "Longbridge account read failed: Longbridge account request returned HTTP 500"],
      ["Longbridge USD cash balance is unavailable", "account_read", "Longbridge account read failed: Longbridge USD cash balance is unavailable"],
    ];
    const core = scriptedCore();
    const adapter = new LongbridgeAdapter<VerifiedSignal>(recordPayload);
    for (const [index, [error, step, message]] of rows.entries()) {
      const failed = adapter.connect({}, []);
      core.fail((await core.call(index)).id, error);
      expect(await failed, error).toEqual({ connected: false, snapshot: null, message, failure: { step, error } });
    }
  });

  it("sends order ids as decimal text and chains executions with reconciliations", async () => {
    const core = scriptedCore();
    const adapter = new LongbridgeAdapter<VerifiedSignal>(recordPayload);
    const run = adapter.executePlan(runInput());
    const reconcile = adapter.reconcileOrders({}, "longbridge_h", [
      { childId: "c", orderId: 700123456789, requestedQuantity: 100, startedAt: "2026-03-20T14:05:00.000Z" },
      { childId: "d", requestedQuantity: 50, startedAt: "2026-03-20T14:05:00.000Z" },
    ]);
    const execute = await core.call(0);
    expect(execute.name).toBe("longbridge_execute_plan");
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(core.invokes()).toHaveLength(1);
    core.answer(execute.id, { status: "failed" });
    await run;
    const call = await core.call(1);
    // Each child names when its run began: the broker's orders of that trading date are the evidence.
    expect(call.args).toEqual({
      request: {
        localAccountHash: "longbridge_h",
        orders: [
          { childId: "c", orderId: "700123456789", requestedQuantity: 100, startedAt: "2026-03-20T14:05:00.000Z" },
          { childId: "d", requestedQuantity: 50, startedAt: "2026-03-20T14:05:00.000Z" },
        ],
      },
    });
    core.answer(call.id, []);
    await reconcile;
  });
});

describe("snapshot refresh", () => {
  it("backs off while quotes are missing in an open session", () => {
    const rows: Array<[number, boolean, string, number, number]> = [
      [0, true, "regular", 2000, 1],
      [1, true, "regular", 5000, 2],
      [2, true, "pre_market", 15000, 3],
      [3, true, "regular", 30000, 4],
      [9, true, "overnight", 30000, 10],
      [4, true, "closed", 60000, 0],
      [4, false, "regular", 60000, 0],
    ];
    for (const [attempts, missing, session, delayMs, next] of rows) {
      expect(nextRefresh(attempts, missing, session), `${attempts} ${missing} ${session}`).toEqual({ delayMs, attempts: next });
    }
  });

  it("finds the asked symbols without a usable quote, with their issues", () => {
    const snapshot = {
      localAccountHash: "h",
      quotes: [
        { symbol: "SPY", price: 500 },
        { symbol: "QQQ", price: 0 },
        { symbol: "tlt", price: NaN },
      ],
      quoteIssues: [
        { symbol: "QQQ", message: "no market data" },
        { symbol: "IWM", message: "not asked" },
      ],
    };
    expect(missingQuotes(snapshot, ["spy", " tlt", "QQQ", "QQQ"])).toEqual({
      symbols: ["QQQ", "TLT"],
      issues: [{ symbol: "QQQ", message: "no market data" }],
    });
  });

  it("carries quotes over within one account only", () => {
    const held = { localAccountHash: "a", quotes: [{ symbol: "spy", price: 1 }, { symbol: "QQQ", price: 2 }], quoteIssues: [] };
    const next = { localAccountHash: "a", quotes: [{ symbol: "SPY", price: 3 }, { symbol: "AAPL", price: 4 }], quoteIssues: [] };
    expect(carryQuotes(held, next).quotes).toEqual([{ symbol: "AAPL", price: 4 }, { symbol: "QQQ", price: 2 }, { symbol: "SPY", price: 3 }]);
    const other = { ...next, localAccountHash: "b" };
    expect(carryQuotes(held, other)).toBe(other);
  });
});
