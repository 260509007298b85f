// The title and detail line of every run-log entry, in English or Chinese.
import { parseInstant } from "../time";
import type { Locale } from "../../i18n/locale";
import type { RunLogEntry, RunLogType } from "./types";

export type { Locale };

type Pair = readonly [en: string, zh: string];

function say(locale: Locale, [en, zh]: Pair): string {
  return locale === "en" ? en : zh;
}

const grouped = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });

function trimZeros(text: string): string {
  return text.includes(".") ? text.replace(/0+$/, "").replace(/\.$/, "") : text;
}

export function formatQuantity(value: number): string {
  return Number.isInteger(value) ? grouped.format(value) : trimZeros(value.toFixed(4));
}

export function formatPercent(value: number | undefined): string {
  if (value === undefined) return "--";
  let text = value.toFixed(2);
  if (text.endsWith(".00")) text = text.slice(0, -3);
  else if (text.endsWith("0")) text = text.slice(0, -1);
  return `${text}%`;
}

const SESSION_NAMES: Record<string, Pair> = {
  pre_market: ["Pre-market", "盘前"],
  after_hours: ["After-hours", "盘后"],
  overnight: ["Overnight", "夜盘"],
};
const REGULAR_SESSION: Pair = ["Regular session", "美股盘中"];

const PURPOSE_NAMES: Record<string, Pair> = {
  manual: ["Manual refresh", "用户手动刷新"],
  scheduled_preflight: ["Scheduled preflight refresh", "计划运行前刷新"],
  scheduled_reverification: ["Merged-plan signal reverification", "账户合并计划信号复核"],
};
const BACKGROUND_PURPOSE: Pair = ["App startup or background refresh", "应用启动或后台刷新"];

const effectiveFormats: Record<Locale, Intl.DateTimeFormat> = {
  en: new Intl.DateTimeFormat("en", { timeZone: "America/New_York", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", hourCycle: "h23" }),
  "zh-CN": new Intl.DateTimeFormat("zh-CN", { timeZone: "America/New_York", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit", hourCycle: "h23" }),
};

function effectiveText(value: string, locale: Locale): string {
  const ms = parseInstant(value);
  if (ms === null) return "";
  const text = effectiveFormats[locale].format(ms);
  return locale === "en" ? `Effective ${text} ET` : `生效时间 ${text} ET`;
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

function statusTitle(status: string): Pair {
  const text = status.toLowerCase();
  if (text.includes("partial") && text.includes("fill")) return ["Order partially filled", "订单部分成交"];
  if (text.includes("fill")) return ["Order filled", "订单已成交"];
  if (text.includes("reject")) return ["Order rejected", "订单被拒绝"];
  if (text.includes("cancel")) return ["Order cancelled", "订单已取消"];
  if (text.includes("fail")) return ["Order failed", "订单失败"];
  return ["Order status updated", "订单状态已更新"];
}

function orderTitle(title: Pair, d: Details, locale: Locale): string {
  const side = d.text("side").toUpperCase() === "SELL" ? say(locale, ["SELL", "卖出"]) : say(locale, ["BUY", "买入"]);
  const quantity = d.number("quantity");
  return `${say(locale, title)} · ${side} ${quantity === undefined ? "--" : formatQuantity(quantity)} ${d.text("symbol")}`;
}

function orderDetail(d: Details, locale: Locale, broker: string): string {
  const orderId = d.id("orderId");
  const limit = d.number("limitPrice");
  const filled = d.number("filledQuantity");
  const average = d.number("averageFillPrice");
  const price =
    d.text("orderType") === "MKT"
      ? say(locale, ["Market order", "市价单"])
      : limit === undefined
        ? d.text("orderType")
        : `${say(locale, ["Limit", "限价"])} $${limit.toFixed(2)}`;
  const fill =
    filled !== undefined && filled > 0
      ? `${say(locale, ["Filled", "已成交"])} ${formatQuantity(filled)}${average !== undefined && average > 0 ? ` @ $${trimZeros(average.toFixed(4))}` : ""}`
      : "";
  return join([
    orderId ? `${broker} #${orderId}` : "",
    price,
    fill,
    d.flag("mergedPortfolio") ? say(locale, ["Account-level merged order", "账户合并订单"]) : "",
    d.text("message"),
  ]);
}

type Text = { title: string; detail: string };
type Render = (d: Details, locale: Locale, broker: string) => Text;

const fixed = (title: Pair, detail: (d: Details, locale: Locale, broker: string) => string): Render => (d, locale, broker) => ({
  title: say(locale, title),
  detail: detail(d, locale, broker),
});

const session = (d: Details, key: string, locale: Locale) => say(locale, SESSION_NAMES[d.text(key)] ?? REGULAR_SESSION);
const time = (d: Details, key: string) => d.text(key) || "--";
const messageOr = (d: Details, locale: Locale, fallback: Pair) => d.text("message") || say(locale, fallback);

const TEXTS: Record<RunLogType, Render> = {
  app_started: fixed(["Desktop executor started", "桌面执行器已启动"], (d, locale, b) =>
    `${b} · ${d.text("channel") || "Production"} · ${say(locale, ["Waiting for the scheduled strategy time", "正在等待策略计划时间"])}`),
  strategy_added: fixed(["Strategy added", "策略已添加"], (d, locale, b) =>
    `${say(locale, ["Allocation ", "分配比例 "])}${formatPercent(d.number("allocationPercent"))} · ${session(d, "executionSession", locale)} ${time(d, "scheduledTime")} ET · ${b}`),
  allocation_changed: fixed(["Strategy allocation changed", "策略比例已调整"], (d) =>
    `${formatPercent(d.number("previousAllocationPercent"))} → ${formatPercent(d.number("allocationPercent"))}`),
  schedule_changed: fixed(["Execution schedule changed", "运行时间已调整"], (d, locale) =>
    `${session(d, "previousExecutionSession", locale)} ${time(d, "previousScheduledTime")} ET → ${session(d, "executionSession", locale)} ${time(d, "scheduledTime")} ET`),
  strategy_paused: fixed(["Strategy paused", "策略已暂停"], (_d, locale) =>
    say(locale, ["New targets and orders are disabled while paused", "暂停期间不会采用新目标，也不会创建新订单"])),
  strategy_resumed: fixed(["Strategy resumed", "策略已恢复"], (d, locale) =>
    locale === "en"
      ? `Waiting for the next scheduled time at ${time(d, "scheduledTime")} ET; missed windows are not backfilled`
      : `等待下一个计划时间 ${time(d, "scheduledTime")} ET，不补执行错过的窗口`),
  strategy_removed: fixed(["Strategy removed", "策略已移除"], (d, locale) =>
    locale === "en"
      ? `Released ${formatPercent(d.number("allocationPercent"))} allocation; no broker order was sent`
      : `已释放 ${formatPercent(d.number("allocationPercent"))} 分配比例；未因此向券商发送订单`),
  signal_refresh_started: fixed(["Fetching execution signal", "开始获取执行信号"], (d, locale) =>
    say(locale, PURPOSE_NAMES[d.text("purpose")] ?? BACKGROUND_PURPOSE)),
  signal_received: (d, locale) => ({
    title: say(locale, d.flag("adopted") ? ["Execution signal adopted", "执行信号已采用"] : ["Latest signal fetched", "最新信号已获取"]),
    detail: join([d.text("targetSummary"), effectiveText(d.text("effectiveAt"), locale)]),
  }),
  signal_failed: fixed(["Execution signal fetch failed", "执行信号获取失败"], (d, locale) =>
    messageOr(d, locale, ["No verifiable execution signal was returned", "服务未返回可验证的执行信号"])),
  signal_batch_failed: fixed(["Signal batch connection failed", "策略信号批次连接失败"], (d, locale) => {
    const count = d.number("affectedStrategyCount") ?? 0;
    const head = locale === "en" ? `The shared request for ${count} strategies failed` : `${count} 个策略共用的请求失败`;
    return join([head, d.text("message")]);
  }),
  quote_recovery_started: fixed(["Recovering market data", "行情恢复中"], (d, locale, b) =>
    `${d.text("symbols") || "--"} · ${say(locale, [`${b} has not returned a usable quote; retrying automatically`, `${b} 暂未返回有效报价，正在自动重试`])}`),
  quote_recovery_succeeded: fixed(["Market data recovered", "行情已恢复"], (d, locale, b) =>
    `${d.text("symbols") || "--"} · ${say(locale, [`Fresh ${b} quotes are available`, `已获取新的 ${b} 行情`])}`),
  quote_recovery_degraded: fixed(["Market data remains unavailable", "行情仍不可用"], (d, locale) =>
    messageOr(d, locale, ["Automatic retries will continue; no order is submitted without valid quotes", "系统会继续自动重试；缺少有效行情时不会提交订单"])),
  execution_plan_ready: fixed(["Execution plan calculated", "执行计划已计算"], (d, locale) => {
    const count = d.number("orderCount") ?? 0;
    return join([
      locale === "en" ? `${count} planned order(s)` : `${count} 笔计划订单`,
      d.flag("mergedPortfolio") ? say(locale, ["Account-level merged plan", "账户合并计划"]) : "",
      d.text("planSummary"),
    ]);
  }),
  execution_blocked: fixed(["Execution blocked", "本次未执行"], (d, locale) =>
    messageOr(d, locale, ["Preflight checks failed; no broker order was submitted", "执行前检查未通过；未提交券商订单"])),
  execution_no_trade: fixed(["No trade required", "本次无需交易"], (d, locale) =>
    messageOr(d, locale, ["Current holdings are within the target range", "当前持仓已在目标范围内"])),
  order_submitted: (d, locale, b) => ({ title: orderTitle(["Order submitted", "订单已提交"], d, locale), detail: orderDetail(d, locale, b) }),
  order_status: (d, locale, b) => ({ title: orderTitle(statusTitle(d.text("status")), d, locale), detail: orderDetail(d, locale, b) }),
  execution_completed: fixed(["Strategy execution completed", "本次策略执行已完成"], (d, locale, b) => {
    const count = d.number("submittedOrderCount") ?? 0;
    return join([locale === "en" ? `${b} created ${count} order(s)` : `${b} 已创建 ${count} 笔订单`, d.text("message")]);
  }),
  execution_unresolved: fixed(["Broker outcome requires reconciliation", "券商结果待核对"], (d, locale) =>
    messageOr(d, locale, ["Submission evidence exists, but the final status is not confirmed", "存在提交证据，但最终状态尚未确认"])),
  execution_failed: fixed(["Strategy execution failed", "策略执行失败"], (d, locale) =>
    messageOr(d, locale, ["The execution did not complete", "未完成本次执行"])),
};

export function runLogText(entry: RunLogEntry, locale: Locale): Text {
  return TEXTS[entry.type](new Details(entry), locale, entry.brokerType.toUpperCase());
}
