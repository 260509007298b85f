import { describe, expect, it } from "vitest";
import {
  INTENT_MESSAGES as M,
  addIntent,
  applyCommandError,
  applyProgress,
  applyReceipt,
  applyReconciliationEvidence,
  childStatusFrom,
  createIntent,
  existingIntentIds,
  failedBeforeSubmission,
  hasUnresolvedIbkrBatch,
  hasUnresolvedLongbridgeBatch,
  intentMessages,
  ordersToReconcile,
  reconcileByPositions,
  type ExecutionIntent,
  type IntentSnapshot,
  type ProgressMessage,
} from "../../../src/domain/intents";
import { DEFAULT_RISK_LIMITS, planRebalance } from "../../../src/domain/planner";
import type { BrokerOrderReceipt, BrokerOrderReconciliation, IbkrExecutionReceipt } from "../../../src/types/core";

const HASH = "ibkr_0123456789abcdef01234567";
const START = "2026-03-20T19:45:00.000Z";
const at = (seconds: number) => new Date(Date.parse(START) + seconds * 1000).toISOString();

const SIGNAL = { signalId: "sig-a", targetMode: "positions", targetPositions: [{ symbol: "SPY", weight: 1 }], cashWeight: 0, allowedInstruments: ["SPY"] };
const ALLOCATIONS = [
  { strategyId: "alpha", strategyName: "Alpha", allocationPercent: 50, enabled: true },
  { strategyId: "idle", strategyName: "Idle", allocationPercent: 0, enabled: true },
];

// The plan of 98 SPY in four children (29, 29, 29, 11), frozen at START.
function planned(): ExecutionIntent {
  const riskLimits = { ...DEFAULT_RISK_LIMITS };
  const snapshot = {
    localAccountHash: HASH,
    netLiquidation: 100_000,
    positions: [],
    quotes: [{ symbol: "SPY", price: 500, marketDataType: "realtime" }],
    marketClock: { session: "regular" },
  };
  const plan = planRebalance({
    userId: "u",
    brokerType: "ibkr",
    snapshot,
    signalsByStrategyId: { alpha: SIGNAL },
    allocations: ALLOCATIONS,
    riskLimits,
    scheduledAt: "2026-03-20|15:40",
  });
  return createIntent({ plan, allocations: ALLOCATIONS, brokerType: "ibkr", snapshot, riskLimits, signalsByStrategyId: { alpha: SIGNAL }, startedAt: START });
}

const childId = (n: number) => `${planned().id}:buy:SPY:${n}`;

function progress(overrides: Partial<ProgressMessage> = {}): ProgressMessage {
  return {
    childId: childId(1),
    sequence: 1,
    orderId: 101,
    symbol: "SPY",
    side: "buy",
    requestedQuantity: 29,
    filledQuantity: 0,
    orderType: "LMT",
    limitPrice: 501.5,
    averageFillPrice: 0,
    status: "PreSubmitted",
    at: at(1),
    ...overrides,
  };
}

function order(n: number, overrides: Partial<BrokerOrderReceipt> = {}): BrokerOrderReceipt {
  return {
    childId: childId(n),
    sequence: n,
    orderId: 100 + n,
    symbol: "SPY",
    side: "buy",
    requestedQuantity: n === 4 ? 11 : 29,
    filledQuantity: n === 4 ? 11 : 29,
    orderType: "LMT",
    limitPrice: 501.5,
    averageFillPrice: 500.2,
    status: "Filled",
    submittedAt: at(n),
    completedAt: at(n + 1),
    executionSession: "regular",
    route: "SMART",
    primaryExchange: "ARCA",
    contractId: 756733,
    ...overrides,
  };
}

function receipt(status: "filled" | "failed", buyOrders: BrokerOrderReceipt[], message = "done"): IbkrExecutionReceipt {
  return { intentId: planned().id, localAccountHash: HASH, accountEnvironment: "paper", status, message, sellOrders: [], buyOrders, startedAt: at(0), completedAt: at(60), executionSession: "regular" };
}

function snapshot(seconds: number, overrides: Partial<IntentSnapshot> = {}): IntentSnapshot {
  return { brokerType: "ibkr", localAccountHash: HASH, fetchedAt: at(seconds), openOrdersUnknown: false, openOrders: [], positions: [{ symbol: "SPY", quantity: 98 }], ...overrides };
}

const none = (n: number): BrokerOrderReconciliation => ({ childId: childId(n), status: "Unknown", filledQuantity: 0, averageFillPrice: 0, evidence: "none" });
const ALL_NONE = [1, 2, 3, 4].map(none);

// An intent the execution command failed on with a text that does not show nothing was sent.
const unresolved = () => applyCommandError(planned(), "IBKR Gateway connection refused", at(0));

// Two children had order ids when the connection went; only the first reached the broker.
const dropped = () =>
  applyCommandError(applyProgress(applyProgress(planned(), progress({ at: at(0) })), progress({ childId: childId(2), sequence: 2, orderId: 102, at: at(0) })), "IBKR Gateway connection closed", at(0));
const DROPPED_EVIDENCE: BrokerOrderReconciliation[] = [
  { childId: childId(1), orderId: 101, status: "Filled", filledQuantity: 29, averageFillPrice: 500.3, completedAt: null, evidence: "execution+completed_order" },
  { ...none(2), orderId: 102 },
  none(3),
  none(4),
];

// A batch cut off behind its second child on Friday 15:45 New York time: the first child filled,
// the second had its order id when the connection went.
const cutOff = () =>
  applyCommandError(
    applyProgress(applyProgress(planned(), progress({ at: at(0), status: "Filled", filledQuantity: 29, averageFillPrice: 500.1 })), progress({ childId: childId(2), sequence: 2, orderId: 102, at: at(0) })),
    "IBKR Gateway connection closed",
    at(0),
  );
// Seconds after START (Friday 2026-03-20 15:45 New York, EDT): 19:59 and 20:30 that evening (the overnight
// session trades for Monday), 23:59:30, 00:00:10 on Saturday, Monday 10:00.
const FRIDAY_1959 = 4 * 3600 + 14 * 60;
const FRIDAY_2030 = 4 * 3600 + 45 * 60;
const FRIDAY_235930 = 8 * 3600 + 14 * 60 + 30;
const SATURDAY_000010 = 8 * 3600 + 15 * 60 + 10;
const MONDAY_1000 = 3 * 86_400 - (5 * 3600 + 45 * 60);

const edit = (intent: ExecutionIntent, change: (i: ExecutionIntent) => void) => {
  const copy = structuredClone(intent);
  change(copy);
  return copy;
};

type Event =
  | { progress: ProgressMessage }
  | { receipt: IbkrExecutionReceipt }
  | { error: string; now: string }
  | { positions: IntentSnapshot }
  | { evidence: BrokerOrderReconciliation[]; snapshot: IntentSnapshot; fillTimeoutSeconds?: number; answeredAt?: string };

function apply(intent: ExecutionIntent, event: Event): ExecutionIntent {
  if ("progress" in event) return applyProgress(intent, event.progress);
  if ("receipt" in event) return applyReceipt(intent, event.receipt);
  if ("error" in event) return applyCommandError(intent, event.error, event.now);
  if ("positions" in event) return reconcileByPositions([intent], event.positions)[0]!;
  return applyReconciliationEvidence([intent], event.evidence, event.snapshot, { fillTimeoutSeconds: event.fillTimeoutSeconds, answeredAt: event.answeredAt })[0]!;
}

const UNCHANGED = "unchanged" as const;
type Expected = Partial<Record<keyof ExecutionIntent | "child1" | "child2" | "childCount", unknown>> | typeof UNCHANGED;

const table: Array<[string, () => ExecutionIntent, Event, Expected]> = [
  // Progress
  ["a working child makes the intent submitted", planned, { progress: progress() }, { status: "submitted", updatedAt: at(1), child1: { status: "submitted", brokerOrderId: 101, submittedAt: at(1), protectedNotional: 29 * 501.5, orderType: "LMT" } }],
  ["PendingCancel makes the child cancelling and the intent cancel requested", planned, { progress: progress({ status: "PendingCancel" }) }, { status: "cancel_requested", child1: { status: "cancelling" } }],
  ["a partial fill", planned, { progress: progress({ status: "Submitted", filledQuantity: 10 }) }, { status: "partially_filled", child1: { status: "partially_filled", filledQuantity: 10 } }],
  ["a filled child leaves the intent submitted until the receipt", planned, { progress: progress({ status: "Filled", filledQuantity: 29, averageFillPrice: 500.1 }) }, { status: "submitted", child1: { status: "filled", completedAt: at(1), averageFillPrice: 500.1 } }],
  ["a market order protects no notional", planned, { progress: progress({ orderType: "MKT" }) }, { child1: { protectedNotional: 0, orderType: "MKT" } }],
  ["a later report keeps the first submission time", () => applyProgress(planned(), progress()), { progress: progress({ at: at(9), status: "Submitted" }) }, { updatedAt: at(9), child1: { submittedAt: at(1) } }],
  ["a report for a child the plan did not know is kept, in sequence order", planned, { progress: progress({ childId: "extra", sequence: 0 }) }, { childCount: 5, child1: { id: "extra", status: "submitted" } }],
  ["an unusable record is not moved", () => edit(planned(), (i) => (i.schemaVersion = 1)), { progress: progress() }, UNCHANGED],

  // Receipts
  ["a filled receipt ends the intent", planned, { receipt: receipt("filled", [1, 2, 3, 4].map((n) => order(n))) }, { status: "filled", completedAt: at(60), updatedAt: at(60), message: "done", child1: { status: "filled", brokerOrderId: 101, route: "SMART", contractId: 756733 } }],
  ["a failed receipt without orders after a timeout ends failed", planned, { receipt: receipt("failed", [], "Timed out waiting for IBKR Gateway response") }, { status: "failed", completedAt: at(60), message: "Timed out waiting for IBKR Gateway response" }],
  ["a failed receipt without orders for any other reason is unresolved", planned, { receipt: receipt("failed", [], "lost the gateway") }, { status: "submitted", completedAt: undefined, message: `${M.unresolvedPrefix}lost the gateway` }],
  ["a failed receipt with a partial fill", planned, { receipt: receipt("failed", [order(1, { filledQuantity: 5, status: "Cancelled" }), order(2, { filledQuantity: 3, status: "Submitted" })]) }, { status: "partially_filled" }],
  ["a failed receipt with a child still working", planned, { receipt: receipt("failed", [order(1, { filledQuantity: 0, status: "Submitted" })]) }, { status: "cancel_requested" }],
  ["a failed receipt whose orders all ended", planned, { receipt: receipt("failed", [order(1, { filledQuantity: 0, status: "Cancelled" })], "not filled in time") }, { status: "failed", completedAt: at(60), message: "not filled in time", child1: { status: "cancelled" } }],
  ["a receipt order for an unknown child is added", planned, { receipt: receipt("filled", [order(9, { childId: "late", sequence: 9 })]) }, { childCount: 5 }],

  // Command errors
  ["an error naming the execution snapshot before any order id fails", planned, { error: "IBKR execution snapshot failed: no quotes", now: at(5) }, { status: "failed", completedAt: at(5), updatedAt: at(5), message: `${M.notSubmittedPrefix}IBKR execution snapshot failed: no quotes` }],
  ["a gateway timeout before any order id fails", planned, { error: "Timed out waiting for IBKR Gateway response", now: at(5) }, { status: "failed" }],
  ["any other error is unresolved", planned, { error: "IBKR Gateway connection refused", now: at(5) }, { status: "submitted", completedAt: undefined, message: `${M.unresolvedPrefix}IBKR Gateway connection refused` }],
  ["an error after an order id is unresolved whatever its text", () => applyProgress(planned(), progress()), { error: "IBKR execution snapshot failed", now: at(5) }, { status: "submitted" }],

  // Positions
  ["matching positions 29 s after the last update do not settle", unresolved, { positions: snapshot(29) }, UNCHANGED],
  ["matching positions 31 s after settle it", unresolved, { positions: snapshot(31) }, { status: "reconciled", updatedAt: at(31), completedAt: at(31), message: M.positionsReconciled }],
  ["an open order of a target symbol keeps it", unresolved, { positions: snapshot(31, { openOrders: [{ symbol: "spy" }] }) }, UNCHANGED],
  ["unknown open orders keep it", unresolved, { positions: snapshot(31, { openOrdersUnknown: true }) }, UNCHANGED],
  ["a working child with an order id keeps it", () => applyProgress(unresolved(), progress({ at: at(0) })), { positions: snapshot(31) }, UNCHANGED],
  ["a holding more than the tolerance away keeps it", unresolved, { positions: snapshot(31, { positions: [{ symbol: "SPY", quantity: 98.00001 }] }) }, UNCHANGED],
  ["a holding within the tolerance settles it", unresolved, { positions: snapshot(31, { positions: [{ symbol: "SPY", quantity: 97.9999995 }] }) }, { status: "reconciled" }],
  ["another account keeps it", unresolved, { positions: snapshot(31, { localAccountHash: "ibkr_other" }) }, UNCHANGED],
  ["an older row reads target plus preserved quantity", () => edit(unresolved(), (i) => { delete i.targetRows[0]!.expectedQuantity; i.targetRows[0]!.targetQuantity = 90; i.targetRows[0]!.preservedQuantity = 8; }), { positions: snapshot(31) }, { status: "reconciled" }],
  // The positions rule: a child whose order may still be working holds the batch on its own
  // trading day only; its day order cannot outlive that day.
  ["cut off: matching positions before the close do not settle it while the second order may work", cutOff, { positions: snapshot(14 * 60) }, UNCHANGED],
  ["cut off: matching positions after the close settle it: a regular-session day order ends there", cutOff, { positions: snapshot(1800) }, { status: "reconciled", message: M.positionsReconciled }],
  ["cut off in the after-hours session: matching positions after the regular close do not settle it", () => edit(cutOff(), (i) => (i.executionSession = "after_hours")), { positions: snapshot(1800) }, UNCHANGED],
  ["cut off: matching positions in that evening's overnight session settle it", cutOff, { positions: snapshot(FRIDAY_2030) }, { status: "reconciled", message: M.positionsReconciled, child2: { status: "submitted", brokerOrderId: 102 } }],
  ["cut off: matching positions the next trading day settle it, the filled child stays filled", cutOff, { positions: snapshot(MONDAY_1000) }, { status: "reconciled", message: M.positionsReconciled, child1: { status: "filled" }, child2: { status: "submitted" } }],
  ["cut off: an open order of the symbol the next trading day keeps it", cutOff, { positions: snapshot(MONDAY_1000, { openOrders: [{ symbol: "SPY" }] }) }, UNCHANGED],
  ["a finished intent is not settled again", () => applyReceipt(planned(), receipt("filled", [])), { positions: snapshot(120) }, UNCHANGED],

  // Evidence
  // The batch stays open while the children after it are planned and not yet settled: the run may have sent them.
  ["evidence of a fill settles the child it names; the planned ones keep the batch open", () => applyProgress(unresolved(), progress()), { evidence: [{ childId: childId(1), orderId: 101, status: "Filled", filledQuantity: 29, averageFillPrice: 500.3, completedAt: "20260320 15:50:00 America/New_York", evidence: "executions" }], snapshot: snapshot(100) }, { status: "submitted", completedAt: undefined, message: M.evidenceStillActive, child1: { status: "filled", averageFillPrice: 500.3, completedAt: "20260320 15:50:00 America/New_York", message: "IBKR reconciliation evidence: executions" }, child2: { status: "planned" } }],
  ["evidence of a fill, the others never sent: settled once the fill timeout plus 5 minutes have passed", () => applyProgress(unresolved(), progress()), { evidence: [{ childId: childId(1), orderId: 101, status: "Filled", filledQuantity: 29, averageFillPrice: 500.3, completedAt: null, evidence: "executions" }, none(2), none(3), none(4)], snapshot: snapshot(361) }, { status: "reconciled", completedAt: at(361), message: M.evidenceReconciled, child1: { status: "filled" }, child2: { status: "failed", filledQuantity: 0, message: M.childNotFound } }],
  ["evidence of a fill, the others never sent, too early: the batch stays open", () => applyProgress(unresolved(), progress()), { evidence: [{ childId: childId(1), orderId: 101, status: "Filled", filledQuantity: 29, averageFillPrice: 500.3, completedAt: null, evidence: "executions" }, none(2), none(3), none(4)], snapshot: snapshot(359) }, { status: "submitted", message: M.evidenceStillActive, child2: { status: "planned" } }],
  ["evidence of a working child keeps the intent active", () => applyProgress(unresolved(), progress()), { evidence: [{ childId: childId(1), orderId: 101, status: "Submitted", filledQuantity: 10, averageFillPrice: 0, evidence: "open_orders" }], snapshot: snapshot(100) }, { status: "partially_filled", completedAt: undefined, message: M.evidenceStillActive, child1: { filledQuantity: 10, averageFillPrice: 0 } }],
  ["evidence with status Unknown changes nothing", () => applyProgress(unresolved(), progress()), { evidence: [{ ...none(1), evidence: "executions" }], snapshot: snapshot(1000) }, UNCHANGED],
  ["evidence none too early changes nothing", unresolved, { evidence: ALL_NONE, snapshot: snapshot(359.999) }, UNCHANGED],

  // A batch that never reached the broker is settled as not submitted, and nothing looser.
  ["never sent: evidence none for every child, nothing open, fill timeout plus 5 minutes later", unresolved, { evidence: ALL_NONE, snapshot: snapshot(360) }, { status: "failed", updatedAt: at(360), completedAt: at(360), message: M.settledNotSubmitted }],
  ["never sent, after a reload in the middle of a run", planned, { evidence: ALL_NONE, snapshot: snapshot(360) }, { status: "failed", message: M.settledNotSubmitted }],
  ["never sent: an open order of another symbol does not hold it", unresolved, { evidence: ALL_NONE, snapshot: snapshot(360, { openOrders: [{ symbol: "QQQ" }] }) }, { status: "failed" }],
  ["never sent: the wait follows the fill timeout", unresolved, { evidence: ALL_NONE, snapshot: snapshot(419), fillTimeoutSeconds: 120 }, UNCHANGED],
  ["never sent: the wait follows the fill timeout, once over", unresolved, { evidence: ALL_NONE, snapshot: snapshot(420), fillTimeoutSeconds: 120 }, { status: "failed" }],
  ["not failed when a child had an order id: its order ended, the broker knows none of the others, so the batch is reconciled", () => applyProgress(unresolved(), progress({ at: at(0), status: "Cancelled" })), { evidence: ALL_NONE, snapshot: snapshot(1000) }, { status: "reconciled", message: M.evidenceReconciled, child1: { status: "cancelled" } }],
  ["not settled: a child had a fill, and its day order may still work", () => edit(unresolved(), (i) => (i.children[2]!.filledQuantity = 1)), { evidence: ALL_NONE, snapshot: snapshot(800) }, UNCHANGED],
  ["a child had a fill the broker no longer shows after its day ended: unknown, the fill kept", () => edit(unresolved(), (i) => (i.children[2]!.filledQuantity = 1)), { evidence: ALL_NONE, snapshot: snapshot(1000) }, { status: "reconciled", message: intentMessages("ibkr").outcomeUnknown, child1: { status: "failed" } }],
  // A connection lost after the first child: the second had its order id, but the broker never saw it.
  ["dropped mid-batch: the broker never saw the second order; fill timeout plus 5 minutes later the batch is reconciled", dropped, { evidence: DROPPED_EVIDENCE, snapshot: snapshot(360) }, { status: "reconciled", message: M.evidenceReconciled, child1: { status: "filled" }, child2: { status: "failed", brokerOrderId: 102, message: M.childNotFound } }],
  ["dropped mid-batch, too early: the second order may still show up", dropped, { evidence: DROPPED_EVIDENCE, snapshot: snapshot(359) }, { status: "submitted", message: M.evidenceStillActive, child2: { status: "submitted" } }],
  ["dropped mid-batch: an open order of its symbol keeps the second order working", dropped, { evidence: DROPPED_EVIDENCE, snapshot: snapshot(1000, { openOrders: [{ symbol: "SPY" }] }) }, { status: "submitted", child2: { status: "submitted" } }],
  ["dropped mid-batch: unknown open orders keep the second order working", dropped, { evidence: DROPPED_EVIDENCE, snapshot: snapshot(1000, { openOrdersUnknown: true }) }, { status: "submitted", child2: { status: "submitted" } }],
  // A child with an order id is settled as not found only on the trading day its order was placed:
  // the broker's lists of a later day do not show an order that filled before.
  ["cut off: the same evening the broker still has no trace of the second order, so it never arrived", cutOff, { evidence: ALL_NONE, snapshot: snapshot(FRIDAY_1959 - 40), answeredAt: at(FRIDAY_1959) }, { status: "reconciled", child1: { status: "filled" }, child2: { status: "failed", message: M.childNotFound } }],
  // Its day ended without evidence either way: neither filled nor not submitted, and the account is freed.
  ["cut off, reconciled the next trading day: the second order may have filled on Friday, so its outcome is unknown", cutOff, { evidence: ALL_NONE, snapshot: snapshot(MONDAY_1000) }, { status: "reconciled", message: intentMessages("ibkr").outcomeUnknown, child1: { status: "filled" }, child2: { status: "unknown", brokerOrderId: 102, filledQuantity: 0, message: intentMessages("ibkr").childOutcomeUnknown } }],
  ["cut off, answered after midnight: that day's lists were not read, so its outcome is unknown", cutOff, { evidence: ALL_NONE, snapshot: snapshot(SATURDAY_000010) }, { status: "reconciled", message: intentMessages("ibkr").outcomeUnknown, child1: { status: "filled" }, child2: { status: "unknown", brokerOrderId: 102, filledQuantity: 0, message: intentMessages("ibkr").childOutcomeUnknown } }],
  ["cut off, asked before midnight and answered after it: its outcome is unknown", cutOff, { evidence: ALL_NONE, snapshot: snapshot(FRIDAY_235930), answeredAt: at(SATURDAY_000010) }, { status: "reconciled", message: intentMessages("ibkr").outcomeUnknown, child1: { status: "filled" }, child2: { status: "unknown", brokerOrderId: 102, filledQuantity: 0, message: intentMessages("ibkr").childOutcomeUnknown } }],
  ["cut off, answered in the evening's overnight session, which trades for the next date: its outcome is unknown", cutOff, { evidence: ALL_NONE, snapshot: snapshot(FRIDAY_2030) }, { status: "reconciled", message: intentMessages("ibkr").outcomeUnknown, child1: { status: "filled" }, child2: { status: "unknown", brokerOrderId: 102, filledQuantity: 0, message: intentMessages("ibkr").childOutcomeUnknown } }],
  ["cut off in the after-hours session, answered at 19:59 the next calendar day's lists unread: its order may work until 20:00, so it stays open", () => edit(cutOff(), (i) => (i.executionSession = "after_hours")), { evidence: ALL_NONE, snapshot: snapshot(FRIDAY_1959 - 40), answeredAt: at(SATURDAY_000010) }, UNCHANGED],
  ["cut off in the after-hours session, answered the next trading day: its outcome is unknown", () => edit(cutOff(), (i) => (i.executionSession = "after_hours")), { evidence: ALL_NONE, snapshot: snapshot(MONDAY_1000) }, { status: "reconciled", message: intentMessages("ibkr").outcomeUnknown, child1: { status: "filled" }, child2: { status: "unknown", brokerOrderId: 102, filledQuantity: 0, message: intentMessages("ibkr").childOutcomeUnknown } }],
  ["cut off, the next trading day, an open order of its symbol: it stays open", cutOff, { evidence: ALL_NONE, snapshot: snapshot(MONDAY_1000, { openOrders: [{ symbol: "SPY" }] }) }, UNCHANGED],
  ["cut off, the next trading day, open orders unknown: it stays open", cutOff, { evidence: ALL_NONE, snapshot: snapshot(MONDAY_1000, { openOrdersUnknown: true }) }, UNCHANGED],
  // A history the broker cannot read in full is no evidence either way, not an answer of no order.
  ["unreadable history for children without an order id, before their day ended: it stays open", unresolved, { evidence: [1, 2, 3, 4].map((n) => ({ ...none(n), evidence: "history_unreadable" })), snapshot: snapshot(800) }, UNCHANGED],
  ["unreadable history for children without an order id, after their day ended: unknown, no order id", unresolved, { evidence: [1, 2, 3, 4].map((n) => ({ ...none(n), evidence: "history_unreadable" })), snapshot: snapshot(MONDAY_1000) }, { status: "reconciled", message: intentMessages("ibkr").outcomeUnknown, child1: { status: "unknown", filledQuantity: 0 } }],
  ["cut off, a later day's evidence of the second order still settles it", cutOff, { evidence: [none(1), { ...none(2), orderId: 102, status: "Filled", filledQuantity: 29, averageFillPrice: 500.2, evidence: "completed_order" }, none(3), none(4)], snapshot: snapshot(MONDAY_1000) }, { status: "reconciled", child2: { status: "filled", message: "IBKR reconciliation evidence: completed_order" } }],
  ["cut off: a child without an order id keeps the rule of a batch never sent on a later day too", () => edit(cutOff(), (i) => { i.children = i.children.slice(0, 1).concat(i.children.slice(2)); }), { evidence: ALL_NONE, snapshot: snapshot(MONDAY_1000) }, { status: "reconciled", child1: { status: "filled" }, child2: { status: "failed", message: M.childNotFound } }],
  ["not settled: one child was not answered", unresolved, { evidence: ALL_NONE.slice(0, 3), snapshot: snapshot(1000) }, UNCHANGED],
  ["not settled: open orders are unknown", unresolved, { evidence: ALL_NONE, snapshot: snapshot(1000, { openOrdersUnknown: true }) }, UNCHANGED],
  ["not settled: an open order of a batch symbol", unresolved, { evidence: ALL_NONE, snapshot: snapshot(1000, { openOrders: [{ symbol: " spy" }] }) }, UNCHANGED],
  ["not settled: the last update does not parse", () => edit(unresolved(), (i) => (i.updatedAt = "soon")), { evidence: ALL_NONE, snapshot: snapshot(1000) }, UNCHANGED],
  ["not settled: the snapshot time does not parse", unresolved, { evidence: ALL_NONE, snapshot: { ...snapshot(1000), fetchedAt: "" } }, UNCHANGED],
  ["not settled: another account's snapshot", unresolved, { evidence: ALL_NONE, snapshot: snapshot(1000, { localAccountHash: "ibkr_other" }) }, UNCHANGED],
  ["not settled: the intent already ended", () => applyCommandError(planned(), "IBKR execution snapshot failed", at(0)), { evidence: ALL_NONE, snapshot: snapshot(1000) }, UNCHANGED],
  ["not settled: a batch without children", () => edit(unresolved(), (i) => (i.children = [])), { evidence: ALL_NONE, snapshot: snapshot(1000) }, UNCHANGED],
];

describe("intent state machine", () => {
  it.each(table)("%s", (_name, make, event, expected) => {
    const before = make();
    const frozen = structuredClone(before);
    const after = apply(before, event);
    expect(before).toEqual(frozen);
    if (expected === UNCHANGED) {
      expect(after).toBe(before);
      return;
    }
    const { child1, child2, childCount, ...fields } = expected;
    for (const [key, value] of Object.entries(fields)) {
      if (value === undefined) expect(after).not.toHaveProperty(key);
      else expect(after[key as keyof ExecutionIntent]).toEqual(value);
    }
    if (childCount !== undefined) expect(after.children).toHaveLength(childCount as number);
    if (child1 !== undefined) expect(after.children[0]).toMatchObject(child1 as object);
    if (child2 !== undefined) expect(after.children[1]).toMatchObject(child2 as object);
    expect(after.children.map((c) => c.sequence)).toEqual([...after.children.map((c) => c.sequence)].sort((a, b) => a - b));
  });

  it("gives the same list when no evidence applies", () => {
    const intents = [unresolved()];
    expect(applyReconciliationEvidence(intents, [], snapshot(1000))).toBe(intents);
    expect(reconcileByPositions(intents, snapshot(1, {}))).toBe(intents);
  });
});

describe("child status from broker data", () => {
  it.each([
    [10, 10, "Submitted", "filled"],
    [10, 12, "", "filled"],
    [0, 0, "Filled", "failed"],
    [10, 3, " PendingCancel ", "cancelling"],
    [10, 3, "ApiCancelled", "cancelled"],
    [10, 0, "Inactive", "rejected"],
    [10, 0, "Rejected", "rejected"],
    [10, 4, "Submitted", "partially_filled"],
    [10, 0, "PreSubmitted", "submitted"],
    [10, 0, "PendingSubmit", "submitted"],
    [10, 0, "ApiPending", "failed"],
  ] as const)("%d requested, %d filled, %j → %s", (requested, filled, text, status) => {
    expect(childStatusFrom(requested, filled, text)).toBe(status);
  });
});

describe("creating and listing intents", () => {
  it("freezes the plan at its start", () => {
    const intent = planned();
    expect(Object.keys(intent)).toEqual([
      "schemaVersion", "id", "strategyId", "signalId", "brokerType", "executionSession", "localAccountHash", "scheduledAt", "status",
      "createdAt", "updatedAt", "startedAt", "totalBuyNotional", "totalSellNotional", "estimatedPacingSeconds",
      "strategyContributions", "targetRows", "riskSnapshot", "children",
    ]);
    expect(intent).toMatchObject({
      schemaVersion: 4,
      strategyId: "alpha",
      signalId: "sig-a",
      executionSession: "regular",
      localAccountHash: HASH,
      scheduledAt: "2026-03-20|15:40",
      status: "planned",
      createdAt: START,
      estimatedPacingSeconds: 15,
      strategyContributions: [{ strategyId: "alpha", strategyName: "Alpha", signalId: "sig-a", allocationPercent: 50, targetMode: "positions", targetPositions: [{ symbol: "SPY", weight: 1 }], cashWeight: 0 }],
      targetRows: [{ symbol: "SPY", side: "buy", currentQuantity: 0, targetQuantity: 98, expectedQuantity: 98, requestedQuantity: 98 }],
      riskSnapshot: { maxSingleOrderNotional: 15000, minimumRebalanceNotional: 500, limitPriceBandPercent: 0.3, childOrderIntervalSeconds: 5 },
    });
    expect(intent.children[3]).toEqual({ id: childId(4), sequence: 4, side: "buy", symbol: "SPY", requestedQuantity: 11, limitPrice: 501.5, protectedNotional: 11 * 501.5, orderType: "limit", status: "planned", filledQuantity: 0, averageFillPrice: 0 });
    expect(intent.strategyContributions[0]!.targetPositions).not.toBe(SIGNAL.targetPositions);
  });

  it("puts a new intent first, replacing only a same-id intent that failed before submission", () => {
    const cleanFailure = applyCommandError(planned(), "Timed out waiting for IBKR Gateway response", at(1));
    const other = { ...planned(), id: "intent_other" };
    expect(failedBeforeSubmission(cleanFailure)).toBe(true);
    expect(addIntent([other, cleanFailure], planned()).map((i) => [i.id, i.status])).toEqual([[planned().id, "planned"], ["intent_other", "planned"]]);
    expect(existingIntentIds([cleanFailure, other])).toEqual(["intent_other"]);
  });

  it("names Longbridge, never IBKR, in a Longbridge batch's messages", () => {
    const longbridge = (): ExecutionIntent => ({ ...planned(), brokerType: "longbridge", localAccountHash: "longbridge_" + "a".repeat(64) });
    const lbSnapshot = (seconds: number) => snapshot(seconds, { brokerType: "longbridge", localAccountHash: "longbridge_" + "b".repeat(64) });
    const L = intentMessages("longbridge");
    const notSent = applyCommandError(longbridge(), "Timed out waiting for IBKR Gateway response", at(1));
    expect(notSent.message).toBe("No order was submitted to Longbridge: Timed out waiting for IBKR Gateway response");
    const working = applyProgress(longbridge(), progress({ orderId: "701" as never }));
    const evidence = { childId: childId(1), orderId: "701", status: "Submitted", filledQuantity: 3, averageFillPrice: 500, evidence: "order_detail" };
    const refreshed = applyReconciliationEvidence([working], [evidence as never], lbSnapshot(100))[0]!;
    expect(refreshed.message).toBe(L.evidenceStillActive);
    expect(refreshed.children[0]!.message).toBe("Longbridge reconciliation evidence: order_detail");
    const done = applyReconciliationEvidence([working], [{ ...evidence, status: "Filled", filledQuantity: 29 } as never, none(2), none(3), none(4)], lbSnapshot(400))[0]!;
    expect(done.message).toBe("Longbridge order evidence was reconciled");
    for (const intent of [notSent, refreshed, done]) expect(JSON.stringify(intent.children) + intent.message).not.toContain("IBKR reconciliation");
    expect(`${done.message} ${refreshed.message}`).not.toMatch(/IBKR/);
  });

  it("an intent the core refused before any order, with any of its texts, gives way to the same run prepared again", () => {
    for (const text of ["Execution authorization belongs to another broker account", "IBKR execution snapshot failed: no quotes", "Managed Gateway is read-only; order submission is disabled"]) {
      const refused = applyCommandError(planned(), text, at(1));
      expect(refused.status).toBe("failed");
      expect(failedBeforeSubmission(refused)).toBe(true);
      expect(existingIntentIds([refused])).toEqual([]);
      expect(addIntent([refused], planned()).map((i) => i.status)).toEqual(["planned"]);
    }
    const longbridge = applyCommandError({ ...planned(), brokerType: "longbridge" }, "Longbridge OAuth authorization is required", at(1));
    expect(failedBeforeSubmission(longbridge)).toBe(true);
    // Another reason after the prefix is not a refusal before any order.
    expect(failedBeforeSubmission({ ...applyCommandError(planned(), "Execution authorization belongs to another broker account", at(1)), message: `${M.notSubmittedPrefix}lost the gateway` })).toBe(false);
  });

  it("counts a batch settled as not submitted as a run that happened", () => {
    const settled = applyReconciliationEvidence([unresolved()], ALL_NONE, snapshot(360))[0]!;
    expect(failedBeforeSubmission(settled)).toBe(false);
    expect(existingIntentIds([settled])).toEqual([settled.id]);
    expect(hasUnresolvedIbkrBatch([settled], HASH)).toBe(false);
    expect(ordersToReconcile([settled], { brokerType: "ibkr", localAccountHash: HASH })).toEqual([]);
  });

  it("finds unresolved batches and the orders to reconcile per account", () => {
    const working = applyProgress(unresolved(), progress());
    const longbridge = { ...planned(), id: "intent_lb", brokerType: "longbridge" as const, localAccountHash: "longbridge_old" };
    expect(hasUnresolvedIbkrBatch([working], HASH)).toBe(true);
    expect(hasUnresolvedIbkrBatch([working], "ibkr_other")).toBe(false);
    expect(hasUnresolvedLongbridgeBatch([working])).toBe(false);
    expect(hasUnresolvedLongbridgeBatch([longbridge])).toBe(true);
    expect(ordersToReconcile([working, longbridge], { brokerType: "ibkr", localAccountHash: HASH })).toEqual([
      { childId: childId(1), orderId: 101, requestedQuantity: 29, startedAt: START },
      { childId: childId(2), requestedQuantity: 29, startedAt: START },
      { childId: childId(3), requestedQuantity: 29, startedAt: START },
      { childId: childId(4), requestedQuantity: 11, startedAt: START },
    ]);
    expect(ordersToReconcile([working, longbridge], { brokerType: "longbridge" })).toHaveLength(4);
    const old = edit(working, (i) => (i.schemaVersion = 1));
    expect(ordersToReconcile([old], { brokerType: "ibkr", localAccountHash: HASH })).toEqual([]);
  });
});
