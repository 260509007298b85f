// Turns new run-log entries into desktop notifications. The entries present when the page first
// sees the run logs are only remembered; every later new entry with a labelled type is shown.
import type { RunLogEntry, RunLogType } from "../domain/run-logs";
import type { Locale } from "../i18n/locale";
import type { ShowNotification } from "./notify";

const LABELS: Partial<Record<RunLogType, Record<Locale, string>>> = {
  signal_failed: { "zh-CN": "信号异常", en: "Signal failure" },
  quote_recovery_degraded: { "zh-CN": "行情异常", en: "Quote failure" },
  execution_blocked: { "zh-CN": "执行已阻止", en: "Execution blocked" },
  order_submitted: { "zh-CN": "订单已提交", en: "Order submitted" },
  execution_completed: { "zh-CN": "执行完成", en: "Execution completed" },
  execution_failed: { "zh-CN": "执行失败", en: "Execution failed" },
  execution_unresolved: { "zh-CN": "订单待对账", en: "Order reconciliation required" },
};

const MAX_SEEN_IDS = 4000;

function joinPresent(parts: Array<string | undefined>): string {
  return parts.filter((part): part is string => part !== undefined && part !== "").join(" · ");
}

export function notificationFor(entry: RunLogEntry, locale: Locale): { title: string; body: string } | null {
  const label = LABELS[entry.type]?.[locale];
  if (!label) return null;
  const { message, symbol, side, quantity } = entry.details;
  const detail =
    typeof message === "string"
      ? message
      : joinPresent([
          typeof symbol === "string" ? symbol : undefined,
          typeof side === "string" ? side.toUpperCase() : undefined,
          typeof quantity === "number" ? quantity.toLocaleString(locale) : undefined,
        ]);
  return { title: `Ventorel · ${label}`, body: joinPresent([entry.strategyId.toUpperCase(), detail]) };
}

export class RunLogNotifier {
  private seen: Set<string> | null = null;
  private generation = 0;

  constructor(private readonly send: ShowNotification) {}

  // `entries` newest first, as the local state keeps them. Resolves when this change's
  // notifications were sent, or a newer change took over.
  async observe(entries: readonly RunLogEntry[], locale: Locale): Promise<void> {
    const generation = ++this.generation;
    if (this.seen === null) {
      this.seen = new Set(entries.map((entry) => entry.id));
      return;
    }
    const fresh = entries.filter((entry) => !this.seen!.has(entry.id)).reverse();
    for (const entry of fresh) this.seen.add(entry.id);
    if (this.seen.size > MAX_SEEN_IDS) this.seen = new Set(entries.map((entry) => entry.id));
    for (const entry of fresh) {
      if (generation !== this.generation) return;
      const notification = notificationFor(entry, locale);
      if (notification) await this.send(notification.title, notification.body);
    }
  }
}
