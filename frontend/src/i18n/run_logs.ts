// The title and detail line of every run-log entry, in English or Chinese: one table of words
// and one renderer per run-log type.
import { formatPercent, formatQuantity, trimZeros } from "../domain/run-logs/format";
import type { RunLogEntry, RunLogType } from "../domain/run-logs/types";
import { parseInstant } from "../domain/time";
import { isStoredText, renderStored } from "./stored_text";
import { receiptText } from "./receipts";
import { type Locale, type TextArg, bilingual } from "./locale";

export const runLogWords = bilingual(
  {
    sessions: { pre_market: "Pre-market", after_hours: "After-hours", overnight: "Overnight", regular: "Regular session" },
    purposes: {
      manual: "Manual refresh",
      scheduled_preflight: "Scheduled preflight refresh",
      scheduled_reverification: "Merged-plan signal reverification",
      background: "App startup or background refresh",
    },
    orderTitles: {
      partiallyFilled: "Order partially filled",
      filled: "Order filled",
      rejected: "Order rejected",
      cancelled: "Order cancelled",
      failed: "Order failed",
      updated: "Order status updated",
      submitted: "Order submitted",
    },
    order: {
      sell: "SELL",
      buy: "BUY",
      market: "Market order",
      limit: "Limit",
      filled: "Filled",
      merged: "Account-level merged order",
    },
    titles: {
      app_started: "Desktop executor started",
      strategy_added: "Strategy added",
      allocation_changed: "Strategy allocation changed",
      schedule_changed: "Execution schedule changed",
      strategy_paused: "Strategy paused",
      strategy_resumed: "Strategy resumed",
      strategy_removed: "Strategy removed",
      signal_refresh_started: "Fetching execution signal",
      signalAdopted: "Execution signal adopted",
      signalFetched: "Latest signal fetched",
      signal_failed: "Execution signal fetch failed",
      signal_batch_failed: "Signal batch connection failed",
      quote_recovery_started: "Recovering market data",
      quote_recovery_succeeded: "Market data recovered",
      quote_recovery_degraded: "Market data remains unavailable",
      execution_plan_ready: "Execution plan calculated",
      execution_blocked: "Execution blocked",
      execution_no_trade: "No trade required",
      execution_completed: "Strategy execution completed",
      execution_unresolved: "Broker outcome requires reconciliation",
      execution_failed: "Strategy execution failed",
    },
    details: {
      waitingForSchedule: "Waiting for the scheduled strategy time",
      allocation: (percent: TextArg) => `Allocation ${percent}`,
      pausedDetail: "New targets and orders are disabled while paused",
      resumedDetail: (time: TextArg) => `Waiting for the next scheduled time at ${time} ET; missed windows are not backfilled`,
      removedDetail: (percent: TextArg) => `Released ${percent} allocation; no broker order was sent`,
      effective: (time: TextArg) => `Effective ${time} ET`,
      noSignal: "No verifiable execution signal was returned",
      batchFailed: (count: TextArg) => `The shared request for ${count} strategies failed`,
      quoteRetrying: (broker: TextArg) => `${broker} has not returned a usable quote; retrying automatically`,
      quoteFresh: (broker: TextArg) => `Fresh ${broker} quotes are available`,
      quoteStillMissing: "Automatic retries will continue; no order is submitted without valid quotes",
      plannedOrders: (count: TextArg) => `${count} planned order(s)`,
      mergedPlan: "Account-level merged plan",
      blocked: "Preflight checks failed; no broker order was submitted",
      noTrade: "Current holdings are within the target range",
      createdOrders: (broker: TextArg, count?: TextArg) => `${broker} created ${count} order(s)`,
      unresolved: "Submission evidence exists, but the final status is not confirmed",
      failed: "The execution did not complete",
    },
  },
  {
    sessions: { pre_market: "盘前", after_hours: "盘后", overnight: "夜盘", regular: "美股盘中" },
    purposes: {
      manual: "用户手动刷新",
      scheduled_preflight: "计划运行前刷新",
      scheduled_reverification: "账户合并计划信号复核",
      background: "应用启动或后台刷新",
    },
    orderTitles: {
      partiallyFilled: "订单部分成交",
      filled: "订单已成交",
      rejected: "订单被拒绝",
      cancelled: "订单已取消",
      failed: "订单失败",
      updated: "订单状态已更新",
      submitted: "订单已提交",
    },
    order: {
      sell: "卖出",
      buy: "买入",
      market: "市价单",
      limit: "限价",
      filled: "已成交",
      merged: "账户合并订单",
    },
    titles: {
      app_started: "桌面执行器已启动",
      strategy_added: "策略已添加",
      allocation_changed: "策略比例已调整",
      schedule_changed: "运行时间已调整",
      strategy_paused: "策略已暂停",
      strategy_resumed: "策略已恢复",
      strategy_removed: "策略已移除",
      signal_refresh_started: "开始获取执行信号",
      signalAdopted: "执行信号已采用",
      signalFetched: "最新信号已获取",
      signal_failed: "执行信号获取失败",
      signal_batch_failed: "策略信号批次连接失败",
      quote_recovery_started: "行情恢复中",
      quote_recovery_succeeded: "行情已恢复",
      quote_recovery_degraded: "行情仍不可用",
      execution_plan_ready: "执行计划已计算",
      execution_blocked: "本次未执行",
      execution_no_trade: "本次无需交易",
      execution_completed: "本次策略执行已完成",
      execution_unresolved: "券商结果待核对",
      execution_failed: "策略执行失败",
    },
    details: {
      waitingForSchedule: "正在等待策略计划时间",
      allocation: (percent: TextArg) => `分配比例 ${percent}`,
      pausedDetail: "暂停期间不会采用新目标，也不会创建新订单",
      resumedDetail: (time: TextArg) => `等待下一个计划时间 ${time} ET，不补执行错过的窗口`,
      removedDetail: (percent: TextArg) => `已释放 ${percent} 分配比例；未因此向券商发送订单`,
      effective: (time: TextArg) => `生效时间 ${time} ET`,
      noSignal: "服务未返回可验证的执行信号",
      batchFailed: (count: TextArg) => `${count} 个策略共用的请求失败`,
      quoteRetrying: (broker: TextArg) => `${broker} 暂未返回有效报价，正在自动重试`,
      quoteFresh: (broker: TextArg) => `已获取新的 ${broker} 行情`,
      quoteStillMissing: "系统会继续自动重试；缺少有效行情时不会提交订单",
      plannedOrders: (count: TextArg) => `${count} 笔计划订单`,
      mergedPlan: "账户合并计划",
      blocked: "执行前检查未通过；未提交券商订单",
      noTrade: "当前持仓已在目标范围内",
      createdOrders: (broker: TextArg, count?: TextArg) => `${broker} 已创建 ${count} 笔订单`,
      unresolved: "存在提交证据，但最终状态尚未确认",
      failed: "未完成本次执行",
    },
  },
);

type Words = (typeof runLogWords)["en"];

const effectiveFormats: Record<Locale, Intl.DateTimeFormat> = {
  en: new Intl.DateTimeFormat("en", { timeZone: "America/New_York", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", hourCycle: "h23" }),
  "zh-CN": new Intl.DateTimeFormat("zh-CN", { timeZone: "America/New_York", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", hourCycle: "h23" }),
};

function effectiveText(value: string, locale: Locale): string {
  const ms = parseInstant(value);
  return ms === null ? "" : runLogWords[locale].details.effective(effectiveFormats[locale].format(ms));
}

const join = (parts: string[]) => parts.filter((part) => part !== "").join(" · ");

class Details {
  constructor(private readonly entry: RunLogEntry) {}
  text(key: string): string {
    const value = this.entry.details[key];
    return typeof value === "string" ? value : "";
  }
  number(key: string): number | undefined {
    const value = this.entry.details[key];
    return typeof value === "number" ? value : undefined;
  }
  flag(key: string): boolean {
    return this.entry.details[key] === true;
  }
  // A number key, or a text of a number (order ids arrive as either).
  id(key: string): string {
    const value = this.entry.details[key];
    return typeof value === "number" ? String(value) : typeof value === "string" ? value : "";
  }
}

function statusTitle(status: string, w: Words): string {
  const text = status.toLowerCase();
  if (text.includes("partial") && text.includes("fill")) return w.orderTitles.partiallyFilled;
  if (text.includes("fill")) return w.orderTitles.filled;
  if (text.includes("reject")) return w.orderTitles.rejected;
  if (text.includes("cancel")) return w.orderTitles.cancelled;
  if (text.includes("fail")) return w.orderTitles.failed;
  return w.orderTitles.updated;
}

function orderTitle(title: string, d: Details, w: Words): string {
  const side = d.text("side").toUpperCase() === "SELL" ? w.order.sell : w.order.buy;
  const quantity = d.number("quantity");
  return `${title} · ${side} ${quantity === undefined ? "--" : formatQuantity(quantity)} ${d.text("symbol")}`;
}

function orderDetail(d: Details, w: Words, broker: string, locale: Locale): string {
  const orderId = d.id("orderId");
  const limit = d.number("limitPrice");
  const filled = d.number("filledQuantity");
  const average = d.number("averageFillPrice");
  const price = d.text("orderType") === "MKT" ? w.order.market : limit === undefined ? d.text("orderType") : `${w.order.limit} $${limit.toFixed(2)}`;
  const fill =
    filled !== undefined && filled > 0
      ? `${w.order.filled} ${formatQuantity(filled)}${average !== undefined && average > 0 ? ` @ $${trimZeros(average.toFixed(4))}` : ""}`
      : "";
  return join([orderId ? `${broker} #${orderId}` : "", price, fill, d.flag("mergedPortfolio") ? w.order.merged : "", kept(d, locale)]);
}

type Text = { title: string; detail: string };
type Render = (d: Details, w: Words, locale: Locale, broker: string) => Text;

// A run-log type whose title is its own word.
const titled =
  (type: RunLogType & keyof Words["titles"], detail: (d: Details, w: Words, locale: Locale, broker: string) => string): Render =>
  (d, w, locale, broker) => ({ title: w.titles[type], detail: detail(d, w, locale, broker) });

const session = (d: Details, key: string, w: Words) => {
  const name = d.text(key);
  return name === "pre_market" || name === "after_hours" || name === "overnight" ? w.sessions[name] : w.sessions.regular;
};
const time = (d: Details, key: string) => d.text(key) || "--";
// The entry's message in the page's language when its kept text is known, else as written.
function kept(d: Details, locale: Locale): string {
  const json = d.text("messageText");
  if (json) {
    try {
      const text: unknown = JSON.parse(json);
      if (isStoredText(text)) {
        const shown = renderStored(text, locale);
        if (shown !== null) return shown;
      }
    } catch {
      // An unreadable kept text falls back to the message as written.
    }
  }
  // Written before its text was kept, or the core's own message: the core's texts the page knows.
  return receiptText(d.text("message"), locale);
}
const messageOr = (d: Details, fallback: string, locale: Locale) => kept(d, locale) || fallback;

const TEXTS: Record<RunLogType, Render> = {
  app_started: titled("app_started", (d, w, _l, b) => `${b} · ${d.text("channel") || "Production"} · ${w.details.waitingForSchedule}`),
  strategy_added: titled("strategy_added", (d, w, _l, b) =>
    `${w.details.allocation(formatPercent(d.number("allocationPercent")))} · ${session(d, "executionSession", w)} ${time(d, "scheduledTime")} ET · ${b}`),
  allocation_changed: titled("allocation_changed", (d) => `${formatPercent(d.number("previousAllocationPercent"))} → ${formatPercent(d.number("allocationPercent"))}`),
  schedule_changed: titled("schedule_changed", (d, w) =>
    `${session(d, "previousExecutionSession", w)} ${time(d, "previousScheduledTime")} ET → ${session(d, "executionSession", w)} ${time(d, "scheduledTime")} ET`),
  strategy_paused: titled("strategy_paused", (_d, w) => w.details.pausedDetail),
  strategy_resumed: titled("strategy_resumed", (d, w) => w.details.resumedDetail(time(d, "scheduledTime"))),
  strategy_removed: titled("strategy_removed", (d, w) => w.details.removedDetail(formatPercent(d.number("allocationPercent")))),
  signal_refresh_started: titled("signal_refresh_started", (d, w) => {
    const purpose = d.text("purpose");
    return purpose === "manual" || purpose === "scheduled_preflight" || purpose === "scheduled_reverification" ? w.purposes[purpose] : w.purposes.background;
  }),
  signal_received: (d, w, locale) => ({
    title: d.flag("adopted") ? w.titles.signalAdopted : w.titles.signalFetched,
    detail: join([d.text("targetSummary"), effectiveText(d.text("effectiveAt"), locale)]),
  }),
  signal_failed: titled("signal_failed", (d, w, l) => messageOr(d, w.details.noSignal, l)),
  signal_batch_failed: titled("signal_batch_failed", (d, w, l) => join([w.details.batchFailed(d.number("affectedStrategyCount") ?? 0), kept(d, l)])),
  quote_recovery_started: titled("quote_recovery_started", (d, w, _l, b) => `${d.text("symbols") || "--"} · ${w.details.quoteRetrying(b)}`),
  quote_recovery_succeeded: titled("quote_recovery_succeeded", (d, w, _l, b) => `${d.text("symbols") || "--"} · ${w.details.quoteFresh(b)}`),
  quote_recovery_degraded: titled("quote_recovery_degraded", (d, w, l) => messageOr(d, w.details.quoteStillMissing, l)),
  execution_plan_ready: titled("execution_plan_ready", (d, w) =>
    join([w.details.plannedOrders(d.number("orderCount") ?? 0), d.flag("mergedPortfolio") ? w.details.mergedPlan : "", d.text("planSummary")])),
  execution_blocked: titled("execution_blocked", (d, w, l) => messageOr(d, w.details.blocked, l)),
  execution_no_trade: titled("execution_no_trade", (d, w, l) => messageOr(d, w.details.noTrade, l)),
  order_submitted: (d, w, l, b) => ({ title: orderTitle(w.orderTitles.submitted, d, w), detail: orderDetail(d, w, b, l) }),
  order_status: (d, w, l, b) => ({ title: orderTitle(statusTitle(d.text("status"), w), d, w), detail: orderDetail(d, w, b, l) }),
  execution_completed: titled("execution_completed", (d, w, l, b) => join([w.details.createdOrders(b, d.number("submittedOrderCount") ?? 0), kept(d, l)])),
  execution_unresolved: titled("execution_unresolved", (d, w, l) => messageOr(d, w.details.unresolved, l)),
  execution_failed: titled("execution_failed", (d, w, l) => messageOr(d, w.details.failed, l)),
};

export function runLogText(entry: RunLogEntry, locale: Locale): Text {
  return TEXTS[entry.type](new Details(entry), runLogWords[locale], locale, entry.brokerType.toUpperCase());
}
