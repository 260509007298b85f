// What one automatic execution writes: the outcome of its group, its run-log entries and its audit
// level, from the plan, each progress message, the receipt or the error the command threw.
import type { BrokerType } from "../domain/broker";
import { moneyText } from "../domain/gates/format";
import { receiptLeavesOutcomeOpen, showsFailureBeforeSubmission } from "../domain/intents";
import { brokerStatusLevel, orderEntryId, planSummary, type NewEntry, type RunLogLevel } from "../domain/run-logs";
import { brokerLabel } from "../domain/scheduler/tick";
import type { Locale } from "../i18n/locale";

// The text of the page's locale.
export const text = (locale: Locale, zh: string, en: string) => (locale === "zh-CN" ? zh : en);

export type RunStatus = "blocked" | "no_trade" | "preparing" | "submitted";

export interface RunOutcome {
  status: RunStatus;
  message: string;
  auditLevel: "info" | "warn" | "error";
}

interface PlanRowLike {
  side: string;
  quantity: number;
  currentQuantity: number;
  reason: string;
  symbol: string;
  orderType: string;
  limitPrice: number;
}

export function tradesAnything(rows: readonly Pick<PlanRowLike, "side" | "quantity">[]): boolean {
  return rows.some((row) => row.side !== "hold" && row.quantity > 0);
}

// The plan trades nothing: say why, first matching reason wins.
export function noTradeMessage(
  rows: readonly Pick<PlanRowLike, "reason" | "currentQuantity">[],
  limits: { minimumRebalanceNotional: number; driftPercent: number },
  locale: Locale,
): string {
  if (rows.some((row) => row.reason === "below_minimum_rebalance_notional")) {
    const minimum = moneyText(limits.minimumRebalanceNotional);
    return text(locale, `无需交易：预计调仓金额低于 ${minimum} 最小调仓金额`, `No trade: the estimated rebalance is below the ${minimum} minimum`);
  }
  const drift = limits.driftPercent;
  if (rows.some((row) => Math.abs(row.currentQuantity - Math.round(row.currentQuantity)) > 0.000001)) {
    return text(
      locale,
      `无需整数股交易：剩余差额不足 1 股或未超过 ${drift}% 漂移阈值；小数尾仓保持不变`,
      `No whole-share trade: the remaining difference is under one share or within the ${drift}% drift threshold; the fractional tail remains unchanged`,
    );
  }
  return text(
    locale,
    `无需交易：账户持仓已达到组合目标，或偏差未超过 ${drift}% 漂移阈值`,
    `No trade: account positions match the portfolio target or remain within the ${drift}% drift threshold`,
  );
}

export const runTexts = {
  preparing: (locale: Locale, broker: BrokerType) =>
    text(
      locale,
      `准备执行：正在刷新 ${brokerLabel(broker)} 账户状态，尚未提交订单`,
      `Preparing execution: refreshing the ${brokerLabel(broker)} account; no order has been submitted`,
    ),
  submittedOrderId: (locale: Locale, broker: BrokerType) =>
    text(locale, `已提交券商执行：${brokerLabel(broker)} 已返回订单号`, `Submitted for broker execution: ${brokerLabel(broker)} returned an order ID`),
  created: (locale: Locale, broker: BrokerType, n: number, message: string) =>
    text(
      locale,
      `已提交券商执行：${brokerLabel(broker)} 已创建 ${n} 笔订单；${message}`,
      `Submitted for broker execution: ${brokerLabel(broker)} created ${n} order(s); ${message}`,
    ),
  nothingSent: (locale: Locale, broker: BrokerType, message: string) =>
    text(locale, `未执行：${message}；未提交任何 ${brokerLabel(broker)} 订单`, `Not executed: ${message}; no order was submitted to ${brokerLabel(broker)}`),
  reconcile: (locale: Locale, message: string) => text(locale, `券商结果待核对：${message}`, `Broker outcome requires reconciliation: ${message}`),
  // The intent could not be stored durably: it would not guard the account against a second run.
  saveFailed: (locale: Locale, error: string) =>
    text(locale, `未执行：执行记录未能保存（${error}），未提交任何订单`, `Not executed: the execution record could not be saved (${error}); no order was submitted`),
} as const;

export interface Contributor {
  strategyId: string;
}

export interface RunContext {
  intentId: string;
  brokerType: BrokerType;
  strategyIds: readonly string[]; // the contributing strategies
}

export function planEntries(run: RunContext, plan: { rows: readonly PlanRowLike[]; childOrders: readonly unknown[] }, at: string): NewEntry[] {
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

export interface OrderReport {
  childId: string;
  orderId: number | string;
  symbol: string;
  side: string;
  requestedQuantity: number;
  filledQuantity: number;
  averageFillPrice: number;
  limitPrice: number;
  orderType?: string;
  status: string;
  message?: string | null;
}

const SUBMITTED_WORDS = new Set(["pendingsubmit", "presubmitted", "submitted"]);

// One entry per contributing strategy for an order state; the same state always has the same id.
export function orderEntries(run: RunContext, order: OrderReport, at: string, messageOverride?: string): NewEntry[] {
  const word = order.status.toLowerCase().replace(/[^a-z]/g, "");
  const type = SUBMITTED_WORDS.has(word) ? "order_submitted" : "order_status";
  const message = messageOverride ?? order.message ?? undefined;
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
    },
  }));
}

export interface ReceiptLike {
  status: "filled" | "failed";
  message: string;
  accountEnvironment: string;
  completedAt: string;
  sellOrders: ReadonlyArray<OrderReport & { completedAt?: string }>;
  buyOrders: ReadonlyArray<OrderReport & { completedAt?: string }>;
}

export type ReceiptKind = "filled" | "nothing_sent" | "unresolved" | "failed";

// Sent nothing only when the core says so in one of its two pre-submission texts.
export function receiptKind(receipt: Pick<ReceiptLike, "status" | "message" | "sellOrders" | "buyOrders">): ReceiptKind {
  const n = receipt.sellOrders.length + receipt.buyOrders.length;
  if (receipt.status === "filled") return "filled";
  if (n === 0 && showsFailureBeforeSubmission(receipt.message)) return "nothing_sent";
  return receiptLeavesOutcomeOpen(receipt) ? "unresolved" : "failed";
}

export interface ReceiptResult {
  entries: NewEntry[];
  outcome: RunOutcome;
  outcomeAt: string;
}

export function receiptResult(run: RunContext, receipt: ReceiptLike, locale: Locale): ReceiptResult {
  const orders = [...receipt.sellOrders, ...receipt.buyOrders];
  const kind = receiptKind(receipt);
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
  const message =
    kind === "nothing_sent"
      ? runTexts.nothingSent(locale, run.brokerType, receipt.message)
      : kind === "unresolved"
        ? runTexts.reconcile(locale, receipt.message)
        : runTexts.created(locale, run.brokerType, orders.length, receipt.message);
  return {
    entries,
    outcome: { status: kind === "nothing_sent" ? "blocked" : "submitted", message, auditLevel: kind === "filled" ? "info" : "error" },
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
      message: unresolved ? runTexts.reconcile(locale, error) : runTexts.nothingSent(locale, run.brokerType, error),
      auditLevel: "error",
    },
    outcomeAt: at,
  };
}
