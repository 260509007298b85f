// Instants as the page writes them in New York time, the exchange's clock.
import { NEW_YORK_TIME_ZONE, newYorkDateTimeText } from "../domain/scheduler/calendar";
import type { Locale } from "../i18n/locale";

// Made once: a formatter with a time zone is dear to build, and a frame writes many.
let clock: Intl.DateTimeFormat | null = null;

// "Dec 16, 10:05 ET": New York time, the locale's short month.
export function newYorkTimeText(iso: string | number, locale: Locale): string {
  const ms = typeof iso === "number" ? iso : Date.parse(iso);
  if (!Number.isFinite(ms)) return "--";
  return `${newYorkDateTimeText(ms, locale)} ET`;
}

export function newYorkClockText(ms: number): string {
  clock ??= new Intl.DateTimeFormat("en-GB", { timeZone: NEW_YORK_TIME_ZONE, hour: "2-digit", minute: "2-digit", hourCycle: "h23" });
  return clock.format(ms);
}
