// Instants as the page writes them in New York time, the exchange's clock.
import { NEW_YORK_TIME_ZONE, newYorkDateTimeText } from "../domain/scheduler/calendar";
import type { Locale } from "../i18n/locale";

// "Dec 16, 10:05 ET": New York time, the locale's short month.
export function newYorkTimeText(iso: string | number, locale: Locale): string {
  const ms = typeof iso === "number" ? iso : Date.parse(iso);
  if (!Number.isFinite(ms)) return "--";
  return `${newYorkDateTimeText(ms, locale)} ET`;
}

export function newYorkClockText(ms: number): string {
  return new Intl.DateTimeFormat("en-GB", { timeZone: NEW_YORK_TIME_ZONE, hour: "2-digit", minute: "2-digit", hourCycle: "h23" }).format(ms);
}
