// The pure functions that move an execution intent: creation, progress, receipts, command errors,
// reconciliation by evidence and by positions. When they are called is the run orchestration's.
import type { BrokerType } from "../broker";
import type { PlanAllocation, RebalancePlan, RiskLimits } from "../planner";
import { expectedQuantity, takingPart } from "../planner";
import { addDays, dateText, dayOrderEnd, newYorkWallTime } from "../scheduler/calendar";
import { parseInstant } from "../time";
import { normalSymbol } from "../text";
import type { ExecutionProgress, ExecutionReceipt, OrderReceipt, OrderReconciliation } from "../../types/core";
import type {
  ChildStatus,
  ExecutionIntent,
  IntentChild,
  IntentContribution,
  IntentSnapshot,
  IntentStatus,
} from "./types";
import NOTHING_SENT from "./nothing_sent.json";

export const INTENT_SCHEMA_VERSION = 4;

const SHARED_MESSAGES = {
  unresolvedPrefix: "Broker outcome is unresolved: ",
  positionsReconciled: "Broker positions match the frozen targets; interrupted local state was reconciled",
  settledNotSubmitted: "No broker order was found for this batch; it was settled as not submitted",
  childNotFound: "The broker has no trace of this order; it was settled as not submitted",
} as const;

// The texts with which the core refuses a run before its first order, of both brokers. The core's
// test build writes the file from its own constants (vrl-make-shared-fixtures) and its tests drive
// each refusal, so a new refusal in the core reaches this list. In an entry, "{name}" stands for
// any text; the rest must match the whole message.
export const NOTHING_SENT_TEXTS: readonly string[] = NOTHING_SENT.texts.map((entry) => entry.text);

function wholeTextPattern(entry: string): RegExp {
  const literal = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  return new RegExp(`^${entry.split(/\{[a-z]+\}/).map(literal).join("[\\s\\S]*")}$`);
}

const BEFORE_SUBMISSION_PATTERNS: readonly RegExp[] = NOTHING_SENT_TEXTS.map(wholeTextPattern);

// The texts that name the broker of the run; a Longbridge batch never speaks of IBKR.
const BROKER_MESSAGES = {
  ibkr: {
    notSubmittedPrefix: "No order was submitted to IBKR: ",
    evidenceStillActive: "IBKR order evidence was refreshed; at least one child remains active or unresolved",
    evidenceReconciled: "IBKR completed-order and execution evidence was reconciled",
    evidencePrefix: "IBKR reconciliation evidence: ",
    childOutcomeUnknown: "IBKR gave no evidence of this order before its trading day ended; its outcome is unknown: check IBKR",
    outcomeUnknown: "IBKR gave no evidence of at least one order before its trading day ended; its outcome is unknown: check IBKR",
  },
  longbridge: {
    notSubmittedPrefix: "No order was submitted to Longbridge: ",
    evidenceStillActive: "Longbridge order evidence was refreshed; at least one child remains active or unresolved",
    evidenceReconciled: "Longbridge order evidence was reconciled",
    evidencePrefix: "Longbridge reconciliation evidence: ",
    childOutcomeUnknown: "Longbridge gave no evidence of this order before its trading day ended; its outcome is unknown: check Longbridge",
    outcomeUnknown: "Longbridge gave no evidence of at least one order before its trading day ended; its outcome is unknown: check Longbridge",
  },
} as const;

export function intentMessages(broker: BrokerType) {
  return { ...SHARED_MESSAGES, ...BROKER_MESSAGES[broker === "longbridge" ? "longbridge" : "ibkr"] };
}

export const INTENT_MESSAGES = intentMessages("ibkr");

const ACTIVE: ReadonlySet<IntentStatus> = new Set(["planned", "risk_checked", "submitted", "partially_filled", "cancel_requested"]);
const OPEN_CHILD: ReadonlySet<ChildStatus> = new Set(["planned", "submitted", "partially_filled", "cancelling"]);
const FINAL_CHILD: ReadonlySet<ChildStatus> = new Set(["filled", "cancelled", "rejected", "failed", "unknown"]);
const POSITION_TOLERANCE = 0.000001;
const POSITION_SETTLE_MS = 30_000;
// How long after the last update a batch with no broker order may be settled as not sent: the
// longest a child can wait for its fill, and five minutes for the broker's lists to catch up.
const NOT_SUBMITTED_GRACE_MS = 5 * 60_000;

export function isActiveStatus(status: unknown): boolean {
  return ACTIVE.has(status as IntentStatus);
}

// Records of older schemas or with missing lists are never changed.
export function isUsableIntent(intent: unknown): intent is ExecutionIntent {
  if (intent === null || typeof intent !== "object") return false;
  const i = intent as Record<string, unknown>;
  return (
    (i.schemaVersion === 2 || i.schemaVersion === 3 || i.schemaVersion === 4) &&
    typeof i.localAccountHash === "string" &&
    Array.isArray(i.children) &&
    Array.isArray(i.targetRows) &&
    Array.isArray(i.strategyContributions) &&
    i.riskSnapshot !== null &&
    typeof i.riskSnapshot === "object"
  );
}

// The child's status from what the broker reported; the first rule that matches wins.
export function childStatusFrom(requested: number, filled: number, statusText: string): ChildStatus {
  const text = String(statusText ?? "").trim().toLowerCase();
  if (filled >= requested && requested > 0) return "filled";
  if (text.includes("pendingcancel")) return "cancelling";
  if (text.includes("cancel")) return "cancelled";
  if (text.includes("reject") || text.includes("inactive")) return "rejected";
  if (filled > 0) return "partially_filled";
  if (text.includes("submit")) return "submitted";
  return "failed";
}

export function showsFailureBeforeSubmission(message: unknown): boolean {
  return typeof message === "string" && BEFORE_SUBMISSION_PATTERNS.some((pattern) => pattern.test(message));
}

// The core's own words for a child whose submission may or may not have reached the broker.
const UNKNOWN_SUBMISSION_TEXT = "submission outcome remains unknown";

// A receipt that leaves the broker's outcome open: no order and no sign that nothing was sent, or
// orders with a child whose submission the core could not confirm either way. Such a batch blocks
// its account until reconciliation settles it.
export function receiptLeavesOutcomeOpen(receipt: { status: string; message: string; sellOrders: readonly unknown[]; buyOrders: readonly unknown[] }): boolean {
  if (receipt.status === "filled") return false;
  if (receipt.sellOrders.length + receipt.buyOrders.length === 0) return !showsFailureBeforeSubmission(receipt.message);
  return typeof receipt.message === "string" && receipt.message.includes(UNKNOWN_SUBMISSION_TEXT);
}

export function hasBrokerOrderId(child: IntentChild): boolean {
  return child.brokerOrderId !== undefined && child.brokerOrderId !== null && child.brokerOrderId !== "";
}

function neverSent(child: IntentChild): boolean {
  return !hasBrokerOrderId(child) && !(Number(child.filledQuantity) > 0);
}

// The core's text in an intent's message: a command error that showed nothing was sent is kept
// behind the broker's "no order was submitted" prefix, and the whole-text rules read the text alone.
function refusalText(intent: ExecutionIntent): unknown {
  const prefix = intentMessages(intent.brokerType).notSubmittedPrefix;
  return typeof intent.message === "string" && intent.message.startsWith(prefix) ? intent.message.slice(prefix.length) : intent.message;
}

export function failedBeforeSubmission(intent: ExecutionIntent): boolean {
  return (
    intent.status === "failed" &&
    intent.children.length > 0 &&
    intent.children.every(neverSent) &&
    showsFailureBeforeSubmission(refusalText(intent))
  );
}

export interface IntentSignal {
  signalId: string;
  targetMode: string;
  targetPositions: ReadonlyArray<{ symbol: string; weight: number }>;
  cashWeight: number;
}

export interface CreateIntentInput {
  plan: RebalancePlan;
  allocations: readonly PlanAllocation[];
  brokerType: BrokerType;
  executionSession?: string | null;
  snapshot: { localAccountHash: string };
  riskLimits: RiskLimits;
  signalsByStrategyId: Readonly<Record<string, IntentSignal | undefined>>;
  startedAt: string;
}

export function createIntent(input: CreateIntentInput): ExecutionIntent {
  const { plan, riskLimits } = input;
  const contributions: IntentContribution[] = takingPart(input.allocations).flatMap((allocation) => {
    const signal = input.signalsByStrategyId[allocation.strategyId];
    if (!signal) return [];
    return [
      {
        strategyId: allocation.strategyId,
        strategyName: allocation.strategyName,
        signalId: signal.signalId,
        allocationPercent: allocation.allocationPercent,
        targetMode: signal.targetMode,
        targetPositions: structuredClone(signal.targetPositions) as IntentContribution["targetPositions"],
        cashWeight: signal.cashWeight,
      },
    ];
  });
  const intent: ExecutionIntent = {
    schemaVersion: INTENT_SCHEMA_VERSION,
    id: plan.intentId,
    strategyId: contributions.map((c) => c.strategyId).join("+"),
    signalId: contributions.map((c) => c.signalId).join("+"),
    brokerType: input.brokerType,
    executionSession: input.executionSession || "regular",
    localAccountHash: input.snapshot.localAccountHash,
    ...(plan.scheduledAt !== undefined ? { scheduledAt: plan.scheduledAt } : {}),
    status: "planned",
    createdAt: input.startedAt,
    updatedAt: input.startedAt,
    startedAt: input.startedAt,
    totalBuyNotional: plan.totalBuyNotional,
    totalSellNotional: plan.totalSellNotional,
    estimatedPacingSeconds: plan.estimatedPacingSeconds,
    strategyContributions: contributions,
    targetRows: plan.rows.map((row) => ({
      symbol: row.symbol,
      side: row.side,
      currentQuantity: row.currentQuantity,
      targetQuantity: row.targetQuantity,
      expectedQuantity: expectedQuantity(row),
      requestedQuantity: row.quantity,
    })),
    riskSnapshot: {
      maxSingleOrderNotional: riskLimits.maxSingleOrderNotional,
      minimumRebalanceNotional: riskLimits.minimumRebalanceNotional,
      limitPriceBandPercent: riskLimits.limitPriceBandPercent,
      childOrderIntervalSeconds: riskLimits.childOrderIntervalSeconds,
    },
    children: plan.childOrders.map((child) => ({
      id: child.id,
      sequence: child.sequence,
      side: child.side,
      symbol: child.symbol,
      requestedQuantity: child.quantity,
      limitPrice: child.limitPrice,
      protectedNotional: child.notional,
      orderType: child.orderType,
      status: "planned",
      filledQuantity: 0,
      averageFillPrice: 0,
    })),
  };
  return intent;
}

// The new intent goes first; an earlier one with its id that failed before submission gives way.
export function addIntent(intents: readonly ExecutionIntent[], intent: ExecutionIntent): ExecutionIntent[] {
  return [intent, ...intents.filter((other) => !(other.id === intent.id && isUsableIntent(other) && failedBeforeSubmission(other)))];
}

function withoutUndefined<T extends object>(record: T): T {
  return Object.fromEntries(Object.entries(record).filter(([, value]) => value !== undefined)) as T;
}

function protectedNotional(orderType: string, requested: number, limitPrice: number): number {
  return orderType === "MKT" ? 0 : requested * limitPrice;
}

function sortedBySequence(children: IntentChild[]): IntentChild[] {
  return [...children].sort((a, b) => a.sequence - b.sequence);
}

function mergeChild(children: readonly IntentChild[], id: string, update: (existing: IntentChild | undefined) => IntentChild): IntentChild[] {
  const index = children.findIndex((child) => child.id === id);
  if (index < 0) return sortedBySequence([...children, update(undefined)]);
  const next = [...children];
  next[index] = update(children[index]);
  return next;
}

// The fields of a progress message of either broker that an intent takes.
export type ProgressMessage = Pick<
  ExecutionProgress,
  "childId" | "sequence" | "orderId" | "symbol" | "side" | "requestedQuantity" | "filledQuantity" | "orderType" | "limitPrice" | "averageFillPrice" | "status" | "at" | "message"
>;

export function applyProgress(intent: ExecutionIntent, progress: ProgressMessage): ExecutionIntent {
  if (!isUsableIntent(intent)) return intent;
  const status = childStatusFrom(progress.requestedQuantity, progress.filledQuantity, progress.status);
  const children = mergeChild(intent.children, progress.childId, (existing) => ({
    ...(existing ?? {}),
    ...withoutUndefined({
      id: progress.childId,
      sequence: progress.sequence,
      brokerOrderId: progress.orderId,
      symbol: progress.symbol,
      side: progress.side,
      requestedQuantity: progress.requestedQuantity,
      filledQuantity: progress.filledQuantity,
      limitPrice: progress.limitPrice,
      protectedNotional: protectedNotional(progress.orderType, progress.requestedQuantity, progress.limitPrice),
      orderType: progress.orderType,
      averageFillPrice: progress.averageFillPrice,
      status,
      submittedAt: existing?.submittedAt ?? progress.at,
      completedAt: FINAL_CHILD.has(status) ? progress.at : undefined,
      message: progress.message ?? undefined,
    }),
  }));
  // Only the receipt ends the intent, even when this child filled.
  const next: IntentStatus = status === "partially_filled" ? "partially_filled" : status === "cancelling" ? "cancel_requested" : "submitted";
  return { ...intent, children, status: next, updatedAt: progress.at };
}

function receiptOrders(receipt: ExecutionReceipt): OrderReceipt[] {
  return [...receipt.sellOrders, ...receipt.buyOrders];
}

export function applyReceipt(intent: ExecutionIntent, receipt: ExecutionReceipt): ExecutionIntent {
  if (!isUsableIntent(intent)) return intent;
  const orders = receiptOrders(receipt);
  let children = intent.children;
  for (const order of orders) {
    children = mergeChild(children, order.childId, (existing) => ({
      ...(existing ?? {
        id: order.childId,
        sequence: order.sequence,
        side: order.side,
        symbol: order.symbol,
        requestedQuantity: 0,
        limitPrice: 0,
        protectedNotional: 0,
        orderType: order.orderType,
        status: "planned",
        filledQuantity: 0,
        averageFillPrice: 0,
      }),
      ...withoutUndefined({
        brokerOrderId: order.orderId,
        requestedQuantity: order.requestedQuantity,
        limitPrice: order.limitPrice,
        protectedNotional: protectedNotional(order.orderType, order.requestedQuantity, order.limitPrice),
        orderType: order.orderType,
        status: childStatusFrom(order.requestedQuantity, order.filledQuantity, order.status),
        filledQuantity: order.filledQuantity,
        averageFillPrice: order.averageFillPrice,
        submittedAt: order.submittedAt,
        completedAt: order.completedAt,
        message: order.message ?? undefined,
        executionSession: order.executionSession,
        route: order.route,
        primaryExchange: "primaryExchange" in order ? order.primaryExchange : undefined,
        contractId: "contractId" in order ? order.contractId : undefined,
      }),
    }));
  }
  children = sortedBySequence(children);
  const unresolved = receiptLeavesOutcomeOpen(receipt);
  const any = (status: ChildStatus) => children.some((child) => child.status === status);
  const status: IntentStatus =
    receipt.status === "filled"
      ? "filled"
      : any("partially_filled")
        ? "partially_filled"
        : any("submitted") || any("cancelling")
          ? "cancel_requested"
          : unresolved
            ? "submitted"
            : "failed";
  const next: ExecutionIntent = {
    ...intent,
    children,
    status,
    updatedAt: receipt.completedAt,
    message: unresolved ? INTENT_MESSAGES.unresolvedPrefix + receipt.message : receipt.message,
    brokerReceipt: receipt,
  };
  if (!unresolved) next.completedAt = receipt.completedAt;
  return next;
}

// The execution command failed instead of answering with a receipt. Only the two texts that
// show nothing was sent end the intent; every other error leaves the account blocked until
// reconciliation settles it.
export function applyCommandError(intent: ExecutionIntent, text: string, now: string): ExecutionIntent {
  if (!isUsableIntent(intent)) return intent;
  if (!intent.children.some(hasBrokerOrderId) && showsFailureBeforeSubmission(text)) {
    return { ...intent, status: "failed", completedAt: now, updatedAt: now, message: intentMessages(intent.brokerType).notSubmittedPrefix + text };
  }
  const { completedAt: _dropped, ...rest } = intent;
  return { ...rest, status: "submitted", updatedAt: now, message: INTENT_MESSAGES.unresolvedPrefix + text };
}

export function hasUnresolvedIbkrBatch(intents: readonly ExecutionIntent[], localAccountHash: string): boolean {
  return intents.some((intent) => intent.localAccountHash === localAccountHash && isActiveStatus(intent.status));
}

// A Longbridge account hash changes with every authorization, so the broker type is the key.
export function hasUnresolvedLongbridgeBatch(intents: readonly ExecutionIntent[]): boolean {
  return intents.some((intent) => intent.brokerType === "longbridge" && isActiveStatus(intent.status));
}

export interface ReconcileOrder {
  childId: string;
  orderId?: number | string;
  requestedQuantity: number;
  // When the child's run began: a child without an order id is looked for among the broker's
  // orders of that trading date, not the day the reconciliation happens to run on.
  startedAt?: string;
}

export type ReconcileAccount = { brokerType: "ibkr"; localAccountHash: string } | { brokerType: "longbridge" };

function belongsTo(intent: ExecutionIntent, account: ReconcileAccount): boolean {
  return account.brokerType === "longbridge" ? intent.brokerType === "longbridge" : intent.localAccountHash === account.localAccountHash;
}

export function ordersToReconcile(intents: readonly ExecutionIntent[], account: ReconcileAccount): ReconcileOrder[] {
  const orders: ReconcileOrder[] = [];
  for (const intent of intents) {
    if (!isUsableIntent(intent) || !isActiveStatus(intent.status) || !belongsTo(intent, account)) continue;
    for (const child of intent.children) {
      if (!OPEN_CHILD.has(child.status)) continue;
      orders.push({
        childId: child.id,
        ...(hasBrokerOrderId(child) ? { orderId: child.brokerOrderId } : {}),
        requestedQuantity: child.requestedQuantity,
        ...(typeof intent.startedAt === "string" ? { startedAt: intent.startedAt } : {}),
      });
    }
  }
  return orders;
}

function snapshotAccount(snapshot: IntentSnapshot): ReconcileAccount {
  return snapshot.brokerType === "longbridge"
    ? { brokerType: "longbridge" }
    : { brokerType: "ibkr", localAccountHash: snapshot.localAccountHash };
}

function heldQuantity(snapshot: IntentSnapshot, symbol: string): number {
  const wanted = normalSymbol(symbol);
  return snapshot.positions.filter((p) => normalSymbol(p.symbol) === wanted).reduce((sum, p) => sum + p.quantity, 0);
}

function openOrderSymbols(snapshot: IntentSnapshot): Set<string> {
  return new Set(snapshot.openOrders.map((order) => normalSymbol(order.symbol)));
}

// After every snapshot whose open orders are known: an active intent whose frozen targets the
// account now holds, with nothing left working, is settled.
export function reconcileByPositions(intents: readonly ExecutionIntent[], snapshot: IntentSnapshot): ExecutionIntent[] {
  if (snapshot.openOrdersUnknown) return intents as ExecutionIntent[];
  const fetched = parseInstant(snapshot.fetchedAt);
  const open = openOrderSymbols(snapshot);
  let changed = false;
  const next = intents.map((intent) => {
    if (!isUsableIntent(intent) || !isActiveStatus(intent.status) || intent.localAccountHash !== snapshot.localAccountHash) return intent;
    if (intent.targetRows.length === 0) return intent;
    const updated = parseInstant(intent.updatedAt);
    if (fetched === null || updated === null || fetched - updated < POSITION_SETTLE_MS) return intent;
    if (intent.targetRows.some((row) => open.has(normalSymbol(row.symbol)))) return intent;
    const working: ReadonlySet<ChildStatus> = new Set(["submitted", "partially_filled", "cancelling"]);
    if (intent.children.some((child) => hasBrokerOrderId(child) && working.has(child.status) && mayStillWork(intent, child, fetched))) return intent;
    const matches = intent.targetRows.every((row) => {
      const expected = row.expectedQuantity ?? row.targetQuantity + (row.preservedQuantity ?? 0);
      return Math.abs(expected - heldQuantity(snapshot, row.symbol)) <= POSITION_TOLERANCE;
    });
    if (!matches) return intent;
    changed = true;
    return { ...intent, status: "reconciled" as const, updatedAt: snapshot.fetchedAt, completedAt: snapshot.fetchedAt, message: INTENT_MESSAGES.positionsReconciled };
  });
  return changed ? next : (intents as ExecutionIntent[]);
}

// The way out for a batch that never reached the broker (the command failed with another text,
// or the page reloaded mid-run): no child ever had an order id or a fill, the broker knows none
// of them, nothing of its symbols is open, and long enough has passed for a late order to show.
function settlesAsNotSubmitted(intent: ExecutionIntent, answeredNone: ReadonlySet<string>, snapshot: IntentSnapshot, fillTimeoutSeconds: number): boolean {
  if (!isActiveStatus(intent.status) || intent.children.length === 0) return false;
  if (!intent.children.every(neverSent)) return false;
  if (!intent.children.every((child) => answeredNone.has(child.id))) return false;
  if (!settledLongEnough(intent, snapshot, fillTimeoutSeconds)) return false;
  const open = openOrderSymbols(snapshot);
  return !intent.children.some((child) => open.has(normalSymbol(child.symbol)));
}

// The snapshot's open orders are known, and the fill timeout plus the grace for the broker's
// lists have passed since the batch's last update: an order still missing now never arrived.
function settledLongEnough(intent: ExecutionIntent, snapshot: IntentSnapshot, fillTimeoutSeconds: number): boolean {
  if (snapshot.openOrdersUnknown !== false || !Array.isArray(snapshot.openOrders)) return false;
  const updated = parseInstant(intent.updatedAt);
  const fetched = parseInstant(snapshot.fetchedAt);
  return updated !== null && fetched !== null && fetched - updated >= fillTimeoutSeconds * 1000 + NOT_SUBMITTED_GRACE_MS;
}

// How the open children of a batch without fresh evidence are settled, long enough after the
// batch's last update and with nothing of their symbols open:
// - "lost": the broker has no trace of a child with nothing filled: its order never reached the
//   broker (the connection went down between the order id and the placement, or the run never got
//   to it), so it is settled as not submitted. A child that had an order id counts only when the
//   answer came on the New York trading day of its last update (that day's executions were read).
// - "unknown": the broker gives no evidence either way (a later day's lists no longer hold the
//   order, or its history cannot be read), and the child's day order can no longer be working:
//   its outcome is the broker's to tell, and the account is freed.
// Only when that accounts for every child still open: a child left open that fits neither keeps
// the batch as it is, for the positions rule or a later reconciliation.
type OpenSettlement = "lost" | "unknown";

function settleOpenChildren(
  intent: ExecutionIntent,
  answered: ReadonlyMap<string, OrderReconciliation>,
  evidence: ReadonlyMap<string, OrderReconciliation>,
  snapshot: IntentSnapshot,
  fillTimeoutSeconds: number,
  answeredAt: number | null,
): Map<string, OpenSettlement> {
  const settled = new Map<string, OpenSettlement>();
  if (!isActiveStatus(intent.status) || !sameAccount(intent, snapshot) || !settledLongEnough(intent, snapshot, fillTimeoutSeconds)) return settled;
  const open = openOrderSymbols(snapshot);
  const fetched = parseInstant(snapshot.fetchedAt);
  for (const child of intent.children) {
    if (!OPEN_CHILD.has(child.status) || evidence.has(child.id)) continue;
    const answer = answered.get(child.id);
    if (!answer || open.has(normalSymbol(child.symbol))) return new Map();
    const noTrace = answer.evidence === "none" && !(Number(child.filledQuantity) > 0) && (!hasBrokerOrderId(child) || readTheChildsDay(child, fetched, answeredAt));
    if (noTrace) settled.set(child.id, "lost");
    else if (fetched !== null && !mayStillWork(intent, child, fetched)) settled.set(child.id, "unknown");
    else return new Map();
  }
  return settled;
}

// The New York calendar date of an instant and the trading date it belongs to (from 20:00 on,
// the overnight session trades for the next date), both as YYYY-MM-DD.
function newYorkDays(ms: number): { calendar: string; trading: string } {
  const wall = newYorkWallTime(ms);
  const date = { year: wall.year, month: wall.month, day: wall.day };
  return { calendar: dateText(date), trading: dateText(wall.hour >= 20 ? addDays(date, 1) : date) };
}

// When the child last changed: its completion or submission, whichever is later; null when
// neither is an instant.
function childLastUpdate(child: IntentChild): number | null {
  const times = [parseInstant(child.completedAt), parseInstant(child.submittedAt)].filter((t): t is number => t !== null);
  return times.length === 0 ? null : Math.max(...times);
}

// Whether a reconciliation asked between these instants read the executions of the day the child
// last changed on. The broker's execution and completed-order lists hold one day only, and a
// completed order carries no order id: a child with an order id that the lists of a later day do
// not show may well have filled.
function readTheChildsDay(child: IntentChild, askedFrom: number | null, answeredAt: number | null): boolean {
  const updated = childLastUpdate(child);
  if (updated === null || askedFrom === null || answeredAt === null) return false;
  const day = newYorkDays(updated);
  return [askedFrom, answeredAt].every((t) => {
    const asked = newYorkDays(t);
    return asked.calendar === day.calendar && asked.trading === day.trading;
  });
}

// When the child's order was placed, or the latest it can have been: its submission, else the last
// instant its batch knows of (a child is sent after the ones before it); null when none parses.
function placedAt(intent: ExecutionIntent, child: IntentChild): number | null {
  const submitted = parseInstant(child.submittedAt);
  if (submitted !== null) return submitted;
  const known = [parseInstant(intent.startedAt), ...intent.children.flatMap((c) => [parseInstant(c.submittedAt), parseInstant(c.completedAt)])];
  const times = known.filter((t): t is number => t !== null);
  return times.length === 0 ? null : Math.max(...times);
}

// Whether the child's order may still be working at `at`. Its order is a day order: once the
// session of the date it trades for has ended (the regular close, early closes included, or the
// end of the after-hours session where its session lets it work outside regular hours) it cannot.
function mayStillWork(intent: ExecutionIntent, child: IntentChild, at: number): boolean {
  const placed = placedAt(intent, child);
  return placed === null || at < dayOrderEnd(placed, child.executionSession ?? intent.executionSession ?? "regular");
}

function sameAccount(intent: ExecutionIntent, snapshot: IntentSnapshot): boolean {
  return intent.brokerType === snapshot.brokerType && belongsTo(intent, snapshotAccount(snapshot));
}

// Applies the broker's reconciliation answers as of the snapshot they were read with; the
// reconciliation was asked after that snapshot and answered at `answeredAt` (default: the
// snapshot's time). Gives the same list object when nothing changed.
export function applyReconciliationEvidence(
  intents: readonly ExecutionIntent[],
  results: readonly OrderReconciliation[],
  snapshot: IntentSnapshot,
  options: { fillTimeoutSeconds?: number; answeredAt?: string } = {},
): ExecutionIntent[] {
  const fillTimeoutSeconds = options.fillTimeoutSeconds ?? 60;
  const answeredAt = parseInstant(options.answeredAt ?? snapshot.fetchedAt);
  const evidence = new Map<string, OrderReconciliation>();
  for (const result of results) if (result.evidence !== "none" && result.status !== "Unknown") evidence.set(result.childId, result);
  const answeredNone = new Set(results.filter((r) => r.evidence === "none").map((r) => r.childId));
  // The children the broker answered without evidence of what became of them.
  const answered = new Map(results.filter((r) => !evidence.has(r.childId)).map((r) => [r.childId, r]));
  const at = snapshot.fetchedAt;
  let changed = false;
  const next = intents.map((intent): ExecutionIntent => {
    if (!isUsableIntent(intent)) return intent;
    if (!intent.children.some((child) => evidence.has(child.id))) {
      if (sameAccount(intent, snapshot) && settlesAsNotSubmitted(intent, answeredNone, snapshot, fillTimeoutSeconds)) {
        changed = true;
        return { ...intent, status: "failed", updatedAt: at, completedAt: at, message: INTENT_MESSAGES.settledNotSubmitted };
      }
    }
    const settled = settleOpenChildren(intent, answered, evidence, snapshot, fillTimeoutSeconds, answeredAt);
    if (!intent.children.some((child) => evidence.has(child.id) || settled.has(child.id))) return intent;
    const messages = intentMessages(intent.brokerType);
    const children = intent.children.map((child): IntentChild => {
      const settlement = settled.get(child.id);
      if (settlement === "lost") return { ...child, status: "failed", message: INTENT_MESSAGES.childNotFound };
      if (settlement === "unknown") return { ...child, status: "unknown", message: messages.childOutcomeUnknown };
      const result = evidence.get(child.id);
      if (!result) return child;
      return withoutUndefined({
        ...child,
        brokerOrderId: result.orderId ?? child.brokerOrderId,
        status: childStatusFrom(child.requestedQuantity, result.filledQuantity, result.status),
        filledQuantity: result.filledQuantity,
        averageFillPrice: result.averageFillPrice > 0 ? result.averageFillPrice : child.averageFillPrice,
        completedAt: result.completedAt ?? child.completedAt,
        message: messages.evidencePrefix + result.evidence,
      });
    });
    const any = (status: ChildStatus) => children.some((child) => child.status === status);
    // A child never sent and not yet settled keeps the batch open: its run may still have sent it.
    const status: IntentStatus = any("cancelling")
      ? "cancel_requested"
      : any("partially_filled")
        ? "partially_filled"
        : any("submitted") || any("planned")
          ? "submitted"
          : "reconciled";
    changed = true;
    const base = { ...intent, children, status, updatedAt: at };
    if (isActiveStatus(status)) {
      const { completedAt: _dropped, ...rest } = base;
      return { ...rest, message: messages.evidenceStillActive };
    }
    return { ...base, completedAt: at, message: any("unknown") ? messages.outcomeUnknown : messages.evidenceReconciled };
  });
  return changed ? next : (intents as ExecutionIntent[]);
}

// The ids the "intent" gate refuses to run again.
export function existingIntentIds(intents: readonly ExecutionIntent[]): string[] {
  return intents.filter((intent) => !(isUsableIntent(intent) && failedBeforeSubmission(intent))).map((intent) => intent.id);
}
