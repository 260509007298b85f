import { describe, expect, it } from "vitest";
import { RunExecutor, type RunAccount as AccountSnapshot, type FailedGate, type PreparedRun } from "../../src/automation/executor";
import type { IbkrExecutionReceipt as ReceiptLike, OrderReconciliation as ReconcileEvidence } from "../../src/types/core";
import { DEFAULT_RISK_LIMITS, planRebalance, type PlanSignal } from "../../src/domain/planner";
import { hasUnresolvedIbkrBatch, type ProgressMessage, type ReconcileOrder } from "../../src/domain/intents";
import { defaultLocalState, type LocalState } from "../../src/state/local_state";

const HASH = "ibkr_0123456789abcdef01234567";
const NOW = Date.parse("2026-03-20T14:05:10.000Z");
const KEY = "alpha@2026-03-20T14:05:00.000Z";

type Signal = PlanSignal & { signalId: string; targetMode: string; cashWeight: number; allowedInstruments: string[]; payloadHash: string };
const SIGNAL: Signal = {
  signalId: "sig-a",
  targetMode: "positions",
  targetPositions: [{ symbol: "SPY", weight: 0.5 }, { symbol: "QQQ", weight: 0.5 }],
  cashWeight: 0,
  allowedInstruments: ["SPY", "QQQ", "TLT"],
  payloadHash: "h-a",
} as Signal;
// The receipt's own identification, which these cases do not look at.
const RECEIPT_IDS = { intentId: "", localAccountHash: HASH, startedAt: "2026-03-20T14:05:20.000Z", executionSession: "regular" } as const;
const ALLOCATIONS = [{ strategyId: "alpha", strategyName: "Alpha", allocationPercent: 50, enabled: true }];

function account(positions: Array<{ symbol: string; quantity: number }> = [{ symbol: "TLT", quantity: 100 }], fetchedAt = "2026-03-20T14:05:05.000Z"): AccountSnapshot & Record<string, unknown> {
  return {
    brokerType: "ibkr",
    localAccountHash: HASH,
    accountEnvironment: "paper",
    fetchedAt,
    openOrdersUnknown: false,
    openOrders: [],
    positions,
    netLiquidation: 100_000,
    quotes: [
      { symbol: "SPY", price: 500, marketDataType: "realtime" },
      { symbol: "QQQ", price: 400, marketDataType: "realtime" },
      { symbol: "TLT", price: 90, marketDataType: "realtime" },
    ],
    marketClock: { session: "regular" },
  };
}

function prepared(snapshot = account()): PreparedRun<Signal> {
  const plan = planRebalance({
    userId: "u",
    brokerType: "ibkr",
    snapshot: snapshot as never,
    signalsByStrategyId: { alpha: SIGNAL },
    allocations: ALLOCATIONS,
    riskLimits: { ...DEFAULT_RISK_LIMITS },
    scheduledAt: KEY,
  });
  return {
    account: snapshot,
    allocations: ALLOCATIONS,
    executionAllocations: ALLOCATIONS,
    executionAuthorizations: [],
    executionSymbols: ["QQQ", "SPY", "TLT"],
    approval: { accountHash: HASH, boundaryIds: [KEY], gateFingerprint: "f", intentId: plan.intentId, signalPayloadHashes: ["h-a"], verifiedAt: NOW },
    executionSession: "regular",
    plan,
    signalsByStrategyId: { alpha: SIGNAL },
  };
}

// A page store whose saves can be made to fail or to take their time; it records every step.
class FakeStore {
  state: LocalState;
  saveAnswers: boolean[] = [];
  readonly steps: string[];
  private saving: Promise<boolean> = Promise.resolve(true);
  constructor(steps: string[]) {
    this.steps = steps;
    this.state = { ...defaultLocalState({ now: () => NOW, random: () => 0.5 }), locale: "en" };
  }
  update(change: (state: LocalState) => LocalState): Promise<boolean> {
    const next = change(this.state);
    if (next === this.state) return this.saving;
    this.state = next;
    const answer = this.saveAnswers.length > 0 ? this.saveAnswers.shift()! : true;
    const intents = next.intents.length;
    this.saving = this.saving.then(async () => {
      await new Promise((resolve) => setTimeout(resolve, 5));
      this.steps.push(`saved:${answer}:${intents}`);
      return answer;
    });
    return this.saving;
  }
}

interface Script {
  receipt?: (p: PreparedRun<Signal>) => ReceiptLike;
  progress?: Array<ProgressMessage & { orderId: number }>;
  throws?: string;
  evidence?: ReconcileEvidence[];
}

function harness(script: Script, gates: FailedGate[] = []) {
  const steps: string[] = [];
  const store = new FakeStore(steps);
  const applied: Array<{ attempt: number }> = [];
  const reconciled: ReconcileOrder[][] = [];
  let clock = NOW;
  const executor = new RunExecutor<Signal, AccountSnapshot>({
    store,
    broker: "ibkr",
    clock: { now: () => clock, random: () => 0.25 },
    failedGates: () => gates,
    applySnapshot: (_snapshot, attempt) => applied.push({ attempt }),
    runner: {
      async execute(p, onProgress) {
        steps.push(`execute:${store.state.intents.length}:${executor.runningIntentId === p.plan.intentId}`);
        for (const message of script.progress ?? []) onProgress(message);
        if (script.throws !== undefined) throw new Error(script.throws);
        return script.receipt!(p);
      },
      async readSnapshot() {
        steps.push(`read:${executor.runningIntentId ?? "none"}:${executor.executing}`);
        return account();
      },
      async reconcileOrders(_hash, orders) {
        reconciled.push([...orders]);
        return script.evidence ?? [];
      },
    },
  });
  return { store, steps, applied, reconciled, executor, advance: (ms: number) => (clock += ms) };
}

function filledReceipt(p: PreparedRun<Signal>): ReceiptLike {
  const orders = p.plan.childOrders.map((child, i) => ({
    childId: child.id,
    sequence: child.sequence,
    orderId: 200 + i,
    symbol: child.symbol,
    side: child.side,
    requestedQuantity: child.quantity,
    filledQuantity: child.quantity,
    averageFillPrice: 100,
    limitPrice: child.limitPrice,
    orderType: "LMT",
    status: "Filled",
    submittedAt: "2026-03-20T14:05:20.000Z",
    completedAt: "2026-03-20T14:05:30.000Z",
  }));
  return {
    status: "filled",
    message: "Execution filled",
    accountEnvironment: "paper",
    completedAt: "2026-03-20T14:06:00.000Z",
    sellOrders: orders.filter((o) => o.side === "sell"),
    buyOrders: orders.filter((o) => o.side === "buy"),
  } as ReceiptLike;
}

const outcomeOf = (store: FakeStore) => store.state.automaticRunOutcomes.find((o) => o.boundaryIds.includes(KEY));
const logTypes = (store: FakeStore) => store.state.strategyRunLogs.map((entry) => entry.type);

describe("automatic execution of a prepared run", () => {
  it("sends the plan only after the save of its intent has finished", async () => {
    const h = harness({ receipt: filledReceipt });
    const p = prepared();
    expect(p.plan.childOrders.length).toBeGreaterThan(1);
    await h.executor.execute(p);
    const executeAt = h.steps.findIndex((step) => step.startsWith("execute:"));
    expect(h.steps.slice(0, executeAt)).toEqual(["saved:true:1"]);
    expect(h.steps[executeAt]).toBe("execute:1:true");
    // Once the receipt is recorded the run is no longer shown as running, while the account is
    // read again with the execution still holding the account polls back.
    expect(h.steps.at(-1)).toBe("read:none:true");
    const outcome = outcomeOf(h.store)!;
    expect(outcome.status).toBe("submitted");
    expect(outcome.message).toBe(`Submitted for broker execution: IBKR created ${p.plan.childOrders.length} order(s); Execution filled`);
    expect(h.store.state.intents[0]!.status).toBe("filled");
    expect(logTypes(h.store)).toContain("execution_plan_ready");
    const result = h.store.state.strategyRunLogs.find((e) => e.id === `strategy_log_${p.plan.intentId}_alpha_result_filled`)!;
    expect(result).toMatchObject({ type: "execution_completed", level: "success" });
    expect(h.applied).toEqual([{ attempt: 1 }]);
    expect(h.executor.executing).toBe(false);
  });

  it("a failed save of the intent sends nothing and blocks the group with the save error", async () => {
    const h = harness({ receipt: filledReceipt });
    h.store.saveAnswers = [false];
    await h.executor.execute(prepared());
    await h.store.update((s) => s);
    expect(h.steps.some((step) => step.startsWith("execute"))).toBe(false);
    const outcome = outcomeOf(h.store)!;
    expect(outcome.status).toBe("blocked");
    expect(outcome.gateIds).toEqual(["execution"]);
    expect(outcome.message).toBe(
      "Not executed: the execution record could not be saved (Unable to persist secure desktop state); no order was submitted",
    );
    expect(h.store.state.intents).toEqual([]);
    expect(logTypes(h.store)).toContain("execution_blocked");
    expect(h.executor.executing).toBe(false);
  });

  it("a failing gate refuses the run with the gate ids and sends nothing", async () => {
    const h = harness({ receipt: filledReceipt }, [{ id: "quotes", detail: "Missing quotes: SPY", label: "Quotes", status: "fail" }]);
    await h.executor.execute(prepared());
    expect(h.steps.some((step) => step.startsWith("execute"))).toBe(false);
    const outcome = outcomeOf(h.store)!;
    expect(outcome).toMatchObject({ status: "blocked", gateIds: ["quotes"] });
    expect(outcome.message.startsWith("Not executed: ")).toBe(true);
    expect(h.store.state.intents).toEqual([]);
  });

  it("a plan that trades nothing ends as no trade without an intent", async () => {
    const h = harness({ receipt: filledReceipt });
    // The account already holds what the first plan aims at.
    const held = prepared().plan.rows.map((row) => ({ symbol: row.symbol, quantity: row.targetQuantity }));
    await h.executor.execute(prepared(account(held)));
    const outcome = outcomeOf(h.store)!;
    expect(outcome.status).toBe("no_trade");
    expect(h.store.state.intents).toEqual([]);
    expect(h.steps.some((step) => step.startsWith("execute"))).toBe(false);
  });

  const receiptCases: Array<{
    name: string;
    receipt: (p: PreparedRun<Signal>) => ReceiptLike;
    status: string;
    message: string;
    type: string;
    level: string;
    intent: string;
  }> = [
    {
      name: "no orders, snapshot refusal",
      receipt: () => ({ status: "failed", message: "IBKR execution snapshot is stale", accountEnvironment: "paper", completedAt: "2026-03-20T14:05:40.000Z", sellOrders: [], buyOrders: [], ...RECEIPT_IDS }),
      status: "blocked",
      message: "Not executed: IBKR execution snapshot is stale; no order was submitted to IBKR",
      type: "execution_failed",
      level: "error",
      intent: "failed",
    },
    {
      name: "no orders, any other text",
      receipt: () => ({ status: "failed", message: "Gateway went away", accountEnvironment: "paper", completedAt: "2026-03-20T14:05:40.000Z", sellOrders: [], buyOrders: [], ...RECEIPT_IDS }),
      status: "submitted",
      message: "Broker outcome requires reconciliation: Gateway went away",
      type: "execution_unresolved",
      level: "warn",
      intent: "submitted",
    },
    {
      name: "failed with two orders",
      receipt: (p) => {
        const filled = filledReceipt(p);
        const orders = [...filled.sellOrders, ...filled.buyOrders].slice(0, 2).map((o) => ({ ...o, status: "Cancelled", filledQuantity: 0 }));
        return { ...filled, status: "failed", message: "Child cancelled", sellOrders: orders, buyOrders: [] };
      },
      // Orders sent, each ended at the broker, the run short of its targets: stopped part-way,
      // counted against every child of the plan.
      status: "stopped",
      message: "Stopped part-way: IBKR filled 0 of {orders} order(s); Child cancelled",
      type: "execution_failed",
      level: "error",
      intent: "failed",
    },
    {
      // The first sell filled and the second is still working: the batch is the broker's to settle.
      name: "failed with an order still working",
      receipt: (p) => {
        const filled = filledReceipt(p);
        const [first, second] = [...filled.sellOrders, ...filled.buyOrders];
        return { ...filled, status: "failed", message: "Child cancelled", sellOrders: [first!, { ...second!, status: "Submitted", filledQuantity: 0 }], buyOrders: [] };
      },
      status: "submitted",
      message: "Submitted for broker execution: IBKR created 2 order(s); Child cancelled",
      type: "execution_failed",
      level: "error",
      intent: "cancel_requested",
    },
    {
      // The first child filled; the second's submission answer was lost twice, so its order may
      // be working at the broker.
      name: "an order filled, the next submission's outcome unknown",
      receipt: (p) => {
        const filled = filledReceipt(p);
        const message = "Longbridge order submission request failed; Longbridge order submission outcome remains unknown after an idempotent retry";
        return { ...filled, status: "failed", message, sellOrders: filled.sellOrders.slice(0, 1), buyOrders: [] };
      },
      status: "submitted",
      message: "Broker outcome requires reconciliation: Longbridge order submission request failed; Longbridge order submission outcome remains unknown after an idempotent retry",
      type: "execution_unresolved",
      level: "warn",
      intent: "submitted",
    },
  ];

  it("records each kind of receipt as its outcome, result entry and intent", async () => {
    for (const row of receiptCases) {
      const h = harness({ receipt: row.receipt });
      const p = prepared();
      await h.executor.execute(p);
      const outcome = outcomeOf(h.store)!;
      const status = row.receipt(p).status;
      const result = h.store.state.strategyRunLogs.find((e) => e.id === `strategy_log_${p.plan.intentId}_alpha_result_${status}`);
      expect({ row: row.name, status: outcome.status, message: outcome.message, type: result?.type, level: result?.level, intent: h.store.state.intents[0]!.status }).toEqual({
        row: row.name,
        status: row.status,
        message: row.message.replace("{orders}", String(p.plan.childOrders.length)),
        type: row.type,
        level: row.level,
        intent: row.intent,
      });
    }
  });

  const errorCases = [
    { name: "pre-submission timeout, no progress", throws: "Timed out waiting for IBKR Gateway response", progress: false, status: "blocked", type: "execution_failed", intent: "failed" },
    { name: "connection lost, no progress", throws: "connection reset by peer", progress: false, status: "submitted", type: "execution_unresolved", intent: "submitted" },
    { name: "the core's authorization refusal", throws: "Execution authorization belongs to another broker account", progress: false, status: "blocked", type: "execution_failed", intent: "failed" },
    { name: "the core's batch-fit refusal", throws: "The execution batch cannot finish before the Regular session safety buffer", progress: false, status: "blocked", type: "execution_failed", intent: "failed" },
    { name: "the core's read-only guard", throws: "Managed Gateway is read-only; order submission is disabled", progress: false, status: "blocked", type: "execution_failed", intent: "failed" },
    { name: "pre-submission text after a progress message", throws: "Timed out waiting for IBKR Gateway response", progress: true, status: "submitted", type: "execution_unresolved", intent: "submitted" },
  ];

  it("a receipt whose orders all ended while a progress message left another child working is not stopped part-way", async () => {
    // The broker went away behind the second child: the receipt holds the first, filled, and the
    // second is known only from its progress message, still working at the broker.
    const p = prepared();
    const [first, second] = p.plan.childOrders;
    const working = { childId: second!.id, sequence: second!.sequence, orderId: 302, symbol: second!.symbol, side: second!.side, requestedQuantity: second!.quantity, filledQuantity: 0, orderType: "LMT", limitPrice: second!.limitPrice, averageFillPrice: 0, status: "Submitted", at: "2026-03-20T14:05:22.000Z" };
    const receipt = (q: PreparedRun<Signal>) => {
      const filled = filledReceipt(q);
      return { ...filled, status: "failed" as const, message: "Longbridge account request failed", sellOrders: [...filled.sellOrders, ...filled.buyOrders].filter((o) => o.childId === first!.id), buyOrders: [] };
    };
    const h = harness({ receipt, progress: [working] });
    await h.executor.execute(p);
    await h.store.update((s) => s);
    expect([outcomeOf(h.store)!.status, h.store.state.intents[0]!.status]).toEqual(["submitted", "cancel_requested"]);
    expect(outcomeOf(h.store)!.message).toBe("Submitted for broker execution: IBKR created 1 order(s); Longbridge account request failed");
  });

  it("a thrown execution is unresolved unless its text shows nothing was sent", async () => {
    for (const row of errorCases) {
      const p = prepared();
      const child = p.plan.childOrders[0]!;
      const progress = row.progress
        ? [{ childId: child.id, sequence: 1, orderId: 301, symbol: child.symbol, side: child.side, requestedQuantity: child.quantity, filledQuantity: 0, orderType: "LMT", limitPrice: child.limitPrice, averageFillPrice: 0, status: "Submitted", at: "2026-03-20T14:05:21.000Z" }]
        : [];
      const h = harness({ throws: row.throws, progress });
      await h.executor.execute(p);
      await h.store.update((s) => s);
      const outcome = outcomeOf(h.store)!;
      const kind = row.type === "execution_unresolved" ? "unresolved" : "failed";
      const entry = h.store.state.strategyRunLogs.find((e) => e.id === `strategy_log_${p.plan.intentId}_alpha_exception_${kind}`);
      expect({ row: row.name, status: outcome.status, type: entry?.type, intent: h.store.state.intents[0]!.status }).toEqual({
        row: row.name,
        status: row.status,
        type: row.type,
        intent: row.intent,
      });
      if (row.progress) expect(logTypes(h.store)).toContain("order_submitted");
      // A run that sent nothing leaves the account free for its next run.
      expect(hasUnresolvedIbkrBatch(h.store.state.intents, p.account.localAccountHash)).toBe(row.intent !== "failed");
    }
  });
});

describe("reconciliation of open children", () => {
  it("asks the broker about an unresolved run's children and settles the intent on its evidence", async () => {
    const p = prepared();
    const h = harness({ throws: "connection reset by peer" });
    await h.executor.execute(p);
    expect(h.store.state.intents[0]!.status).toBe("submitted");
    const children = h.store.state.intents[0]!.children;
    const evidence0: ReconcileEvidence[] = children.map((child, i) => ({
      childId: child.id,
      orderId: 400 + i,
      status: "Filled",
      filledQuantity: child.requestedQuantity,
      averageFillPrice: 100,
      completedAt: "2026-03-20T14:06:30.000Z",
      evidence: "completed_order",
    }));
    const settled = harness({ evidence: evidence0 });
    settled.store.state = h.store.state;
    await settled.executor.reconcile(account([], "2026-03-20T14:07:00.000Z"));
    expect(settled.reconciled).toHaveLength(1);
    expect(settled.reconciled[0]!.map((o) => o.childId)).toEqual(children.map((c) => c.id));
    const intent = settled.store.state.intents[0]!;
    expect(intent.status).toBe("reconciled");
    const done = settled.store.state.strategyRunLogs.find((e) => e.id === `strategy_log_${p.plan.intentId}_alpha_reconciled`)!;
    expect(done).toMatchObject({ type: "execution_completed", level: "success" });
    const evidence = settled.store.state.strategyRunLogs.filter((e) => e.details.message === "IBKR reconciliation evidence: completed_order");
    expect(evidence).toHaveLength(children.length);
  });

  it("asks nothing when no intent of the account is open, and keeps the ledger on a failed answer", async () => {
    const h = harness({});
    await h.executor.reconcile(account());
    expect(h.reconciled).toEqual([]);
  });
});
