// The title and detail line of every run-log entry in the language of the moment: one renderer
// per run-log type over the words of the i18n table.
import { runLogWords, type RunLogWords } from "../../i18n/run_logs";
import type { Locale } from "../../i18n/locale";
import { receiptText } from "../../i18n/receipts";
import { isStoredText, renderStored } from "../../i18n/stored_text";
import { newYorkDateTimeText } from "../scheduler/calendar";
import { parseInstant } from "../time";
import { formatPercent, formatQuantity, trimZeros } from "./format";
import type { RunLogEntry, RunLogType } from "./types";

function effectiveText(value: string, locale: Locale): string {
  const ms = parseInstant(value);
  return ms === null ? "" : runLogWords[locale].details.effective(newYorkDateTimeText(ms, locale));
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

function statusTitle(status: string, w: RunLogWords): string {
  const text = status.toLowerCase();
  if (text === "unknown") return w.orderTitles.unknown;
  if (text.includes("partial") && text.includes("fill")) return w.orderTitles.partiallyFilled;
  if (text.includes("fill")) return w.orderTitles.filled;
  if (text.includes("reject")) return w.orderTitles.rejected;
  if (text.includes("cancel")) return w.orderTitles.cancelled;
  if (text.includes("fail")) return w.orderTitles.failed;
  return w.orderTitles.updated;
}

function orderTitle(title: string, d: Details, w: RunLogWords): string {
  const side = d.text("side").toUpperCase() === "SELL" ? w.order.sell : w.order.buy;
  const quantity = d.number("quantity");
  return `${title} · ${side} ${quantity === undefined ? "--" : formatQuantity(quantity)} ${d.text("symbol")}`;
}

function orderDetail(d: Details, w: RunLogWords, broker: string, locale: Locale): string {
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
type Render = (d: Details, w: RunLogWords, locale: Locale, broker: string) => Text;

// A run-log type whose title is its own word.
const titled =
  (type: RunLogType & keyof RunLogWords["titles"], detail: (d: Details, w: RunLogWords, locale: Locale, broker: string) => string): Render =>
  (d, w, locale, broker) => ({ title: w.titles[type], detail: detail(d, w, locale, broker) });

const session = (d: Details, key: string, w: RunLogWords) => {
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
