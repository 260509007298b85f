// What one automatic execution writes: the outcome of its group, its run-log entries and its audit
// level, from the plan, each progress message, the receipt or the error the command threw.
import type { BrokerType } from "../domain/broker";
import { moneyText } from "../domain/gates/format";
import { childStatusFrom, receiptLeavesOutcomeOpen, showsFailureBeforeSubmission } from "../domain/intents";
import { brokerStatusLevel, orderEntryId, planSummary, type NewEntry, type RunLogLevel } from "../domain/run-logs";
import { brokerLabel } from "../domain/scheduler/tick";
import type { Locale } from "../i18n/locale";
import { keyed, written, type StoredText } from "../i18n/stored_text";
import type { PlanRow, RebalancePlan } from "../domain/planner";
import type { ExecutionProgress, ExecutionReceipt, OrderReceipt } from "../types/core";

export type RunStatus = "blocked" | "no_trade" | "preparing" | "submitted" | "stopped";

export interface RunOutcome {
  status: RunStatus;
  message: string;
  // The message's key and facts: shown in the page's language of the moment.
  text?: StoredText;
  auditLevel: "info" | "warn" | "error";
}

export function tradesAnything(rows: readonly Pick<PlanRow, "side" | "quantity">[]): boolean {
  return rows.some((row) => row.side !== "hold" && row.quantity > 0);
}

// The plan trades nothing: say why, first matching reason wins.
export function noTradeMessage(
  rows: readonly Pick<PlanRow, "reason" | "currentQuantity">[],
  limits: { minimumRebalanceNotional: number; driftPercent: number },
  locale: Locale,
): { message: string; text: StoredText } {
  const t = keyed.run;
  if (rows.some((row) => row.reason === "below_minimum_rebalance_notional")) return written(t("belowMinimum", moneyText(limits.minimumRebalanceNotional)), locale);
  if (rows.some((row) => Math.abs(row.currentQuantity - Math.round(row.currentQuantity)) > 0.000001)) return written(t("fractionalTail", limits.driftPercent), locale);
  return written(t("withinDrift", limits.driftPercent), locale);
}

// The outcome texts of a run: written in the locale of the moment and kept with their facts.
export const runTexts = {
  preparing: (locale: Locale, broker: BrokerType) => written(keyed.run("preparing", brokerLabel(broker)), locale),
  submittedOrderId: (locale: Locale, broker: BrokerType) => written(keyed.run("submittedOrderId", brokerLabel(broker)), locale),
  created: (locale: Locale, broker: BrokerType, n: number, message: string) => written(keyed.run("created", brokerLabel(broker), n, message), locale),
  nothingSent: (locale: Locale, broker: BrokerType, message: string) => written(keyed.run("nothingSent", brokerLabel(broker), message), locale),
  reconcile: (locale: Locale, message: string) => written(keyed.run("reconcile", message), locale),
  stopped: (locale: Locale, broker: BrokerType, filled: number, orders: number, message: string) => written(keyed.run("stopped", brokerLabel(broker), filled, orders, message), locale),
  // The intent could not be stored durably: it would not guard the account against a second run.
  saveFailed: (locale: Locale, error: string) => written(keyed.run("saveFailed", error), locale),
} as const;

export interface Contributor {
  strategyId: string;
}

export interface RunContext {
  intentId: string;
  brokerType: BrokerType;
  strategyIds: readonly string[]; // the contributing strategies
  orderCount?: number; // the plan's child orders
  intentEnded?: boolean; // the intent took the receipt as failed: no child is open any more
}

export function planEntries(run: RunContext, plan: Pick<RebalancePlan, "rows" | "childOrders">, at: string): NewEntry[] {
  const summary = planSummary(plan);
  return run.strategyIds.map((strategyId) => ({
    id: `strategy_log_${run.intentId}_${strategyId}_plan`,
    strategyId,
    brokerType: run.brokerType,
    at,
    type: "execution_plan_ready",
    level: "info",
    executionIntentId: run.intentId,
    details: { orderCount: plan.childOrders.length, mergedPortfolio: run.strategyIds.length > 1, planSummary: summary },
  }));
}

// The order fields of a progress message, a receipt's order or a reconciled child that its
// run-log entries show.
export type OrderReport = Pick<
  ExecutionProgress | OrderReceipt,
  "childId" | "orderId" | "symbol" | "side" | "requestedQuantity" | "filledQuantity" | "averageFillPrice" | "limitPrice" | "orderType" | "status" | "message"
>;

const SUBMITTED_WORDS = new Set(["pendingsubmit", "presubmitted", "submitted"]);

// One entry per contributing strategy for an order state; the same state always has the same id.
// `messageOverride`: the page's own text for the state, kept with its facts.
export function orderEntries(run: RunContext, order: OrderReport, at: string, messageOverride?: { message: string; text: StoredText }): NewEntry[] {
  const word = order.status.toLowerCase().replace(/[^a-z]/g, "");
  const type = SUBMITTED_WORDS.has(word) ? "order_submitted" : "order_status";
  const message = messageOverride?.message ?? order.message ?? undefined;
  return run.strategyIds.map((strategyId) => ({
    id: orderEntryId(run.intentId, strategyId, order.childId, order.status, order.filledQuantity, order.orderId),
    strategyId,
    brokerType: run.brokerType,
    at,
    type,
    level: brokerStatusLevel(order.status),
    executionIntentId: run.intentId,
    details: {
      symbol: order.symbol,
      side: order.side,
      quantity: order.requestedQuantity,
      filledQuantity: order.filledQuantity,
      averageFillPrice: order.averageFillPrice,
      limitPrice: order.limitPrice,
      orderType: order.orderType || "LMT",
      orderId: order.orderId,
      status: order.status,
      mergedPortfolio: run.strategyIds.length > 1,
      ...(message ? { message } : {}),
      ...(messageOverride ? { messageText: JSON.stringify(messageOverride.text) } : {}),
    },
  }));
}

export type ReceiptKind = "filled" | "nothing_sent" | "unresolved" | "stopped" | "failed";

const STILL_OPEN = new Set(["submitted", "partially_filled", "cancelling"]);

// Sent nothing only when the core says so in one of its two pre-submission texts. Orders sent,
// every one of them ended at the broker and the run short of its targets: stopped part-way (an
// order still working, in the receipt or known from a progress message only, leaves the batch
// to reconciliation instead).
function receiptKind(receipt: Pick<ExecutionReceipt, "status" | "message" | "sellOrders" | "buyOrders">, intentEnded: boolean): ReceiptKind {
  const orders = [...receipt.sellOrders, ...receipt.buyOrders];
  if (receipt.status === "filled") return "filled";
  if (orders.length === 0 && showsFailureBeforeSubmission(receipt.message)) return "nothing_sent";
  if (receiptLeavesOutcomeOpen(receipt)) return "unresolved";
  const ended = orders.every((o) => !STILL_OPEN.has(childStatusFrom(o.requestedQuantity, o.filledQuantity, o.status)));
  return orders.length > 0 && ended && intentEnded ? "stopped" : "failed";
}

export interface ReceiptResult {
  entries: NewEntry[];
  outcome: RunOutcome;
  outcomeAt: string;
}

export function receiptResult(run: RunContext, receipt: ExecutionReceipt, locale: Locale): ReceiptResult {
  const orders = [...receipt.sellOrders, ...receipt.buyOrders];
  const kind = receiptKind(receipt, run.intentEnded ?? true);
  const entries: NewEntry[] = orders.flatMap((order) => orderEntries(run, order, order.completedAt || receipt.completedAt));
  const type = kind === "filled" ? "execution_completed" : kind === "unresolved" ? "execution_unresolved" : "execution_failed";
  const level: RunLogLevel = kind === "filled" ? "success" : kind === "unresolved" ? "warn" : "error";
  for (const strategyId of run.strategyIds) {
    entries.push({
      id: `strategy_log_${run.intentId}_${strategyId}_result_${receipt.status}`,
      strategyId,
      brokerType: run.brokerType,
      at: receipt.completedAt,
      type,
      level,
      executionIntentId: run.intentId,
      details: { submittedOrderCount: orders.length, accountEnvironment: receipt.accountEnvironment, message: receipt.message },
    });
  }
  const filled = orders.filter((o) => o.requestedQuantity > 0 && o.filledQuantity >= o.requestedQuantity).length;
  const message =
    kind === "nothing_sent"
      ? runTexts.nothingSent(locale, run.brokerType, receipt.message)
      : kind === "unresolved"
        ? runTexts.reconcile(locale, receipt.message)
        : kind === "stopped"
          ? runTexts.stopped(locale, run.brokerType, filled, Math.max(run.orderCount ?? 0, orders.length), receipt.message)
          : runTexts.created(locale, run.brokerType, orders.length, receipt.message);
  return {
    entries,
    outcome: { status: kind === "nothing_sent" ? "blocked" : kind === "stopped" ? "stopped" : "submitted", ...message, auditLevel: kind === "filled" ? "info" : "error" },
    outcomeAt: receipt.completedAt,
  };
}

// The command threw. `intentUnresolved`: the intent took the error as unresolved; `progressSeen`:
// the group's outcome already is "submitted" because a progress message arrived.
export function errorResult(run: RunContext, error: string, intentUnresolved: boolean, progressSeen: boolean, at: string, locale: Locale): ReceiptResult {
  const unresolved = intentUnresolved || progressSeen;
  const entries: NewEntry[] = run.strategyIds.map((strategyId) => ({
    id: `strategy_log_${run.intentId}_${strategyId}_exception_${unresolved ? "unresolved" : "failed"}`,
    strategyId,
    brokerType: run.brokerType,
    at,
    type: unresolved ? "execution_unresolved" : "execution_failed",
    level: unresolved ? "warn" : "error",
    executionIntentId: run.intentId,
    details: { message: error },
  }));
  return {
    entries,
    outcome: {
      status: unresolved ? "submitted" : "blocked",
      ...(unresolved ? runTexts.reconcile(locale, error) : runTexts.nothingSent(locale, run.brokerType, error)),
      auditLevel: "error",
    },
    outcomeAt: at,
  };
}
