// The support view's event list and the diagnostics export, as plain functions of the records.
import { formatInstant } from "../domain/time";
import { NEW_YORK_TIME_ZONE } from "../domain/scheduler/calendar";
import type { Locale } from "../i18n";
import { receiptText } from "../i18n/receipts";
import { shownText } from "../i18n/stored_text";
import type { AuditEvent, AuditLevel } from "../state/local_state";

export type LevelFilter = "all" | AuditLevel;
export const LEVEL_FILTERS: readonly LevelFilter[] = ["all", "error", "warn", "info"];
export const SHOWN_EVENTS = 100;

export interface EventFilter {
  level: LevelFilter;
  query: string;
}

export interface EventGroup {
  day: string;
  label: string;
  events: AuditEvent[];
}

// An event's message in the page's language: its kept text, else the core's text the page knows,
// else the message as it was written.
export function eventText(event: AuditEvent, locale: Locale): string {
  return receiptText(shownText(event, locale), locale);
}

export function matchingEvents(events: readonly AuditEvent[], filter: EventFilter): AuditEvent[] {
  const needle = filter.query.trim().toLowerCase();
  return events
    .filter((e) => (filter.level === "all" || e.level === filter.level) && (needle === "" || e.message.toLowerCase().includes(needle)))
    .map((event, order) => ({ event, order, at: Date.parse(event.at) }))
    .sort((a, b) => (b.at || 0) - (a.at || 0) || a.order - b.order)
    .map((item) => item.event);
}

// The newest matches, grouped by calendar day in the order they are shown: New York days, as
// every other screen writes its times.
export function groupEvents(shown: readonly AuditEvent[], locale: string, timeZone: string = NEW_YORK_TIME_ZONE): EventGroup[] {
  const dayKey = new Intl.DateTimeFormat("en-CA", { timeZone, year: "numeric", month: "2-digit", day: "2-digit" });
  const dayLabel = new Intl.DateTimeFormat(locale, { timeZone, weekday: "long", day: "numeric", month: "long", year: "numeric" });
  const groups: EventGroup[] = [];
  for (const event of shown) {
    const at = new Date(event.at);
    const valid = !Number.isNaN(at.getTime());
    const day = valid ? dayKey.format(at) : "";
    let group = groups[groups.length - 1];
    if (!group || group.day !== day) {
      group = { day, label: valid ? dayLabel.format(at) : event.at, events: [] };
      groups.push(group);
    }
    group.events.push(event);
  }
  return groups;
}

// The event's New York time, marked as such.
export function eventTime(at: string, locale: string): string {
  const date = new Date(at);
  if (Number.isNaN(date.getTime())) return at;
  return `${new Intl.DateTimeFormat(locale, { timeZone: NEW_YORK_TIME_ZONE, hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" }).format(date)} ET`;
}

export interface DiagnosticsFile {
  name: string;
  text: string;
}

// The file's date is the export's UTC date, whatever the local one.
export function diagnosticsExport(now: number, events: readonly unknown[], intents: readonly unknown[]): DiagnosticsFile {
  const exportedAt = formatInstant(now);
  return {
    name: `ventorel-diagnostics-${exportedAt.slice(0, 10)}.json`,
    text: JSON.stringify({ exportedAt, events, intents }, null, 2),
  };
}
