// The page's US exchange calendar and New York wall time. It must give the same answers as the
// core's market clock: the scheduler decides when a run is due and the core refuses a run in the
// wrong session, so a disagreement is a missed or refused run.
import type { Locale } from "../../i18n/locale";

export const NEW_YORK_TIME_ZONE = "America/New_York";

// A calendar date without time.
export interface CalendarDate {
  year: number;
  month: number; // 1-12
  day: number;
}

// New York wall-clock time of one instant.
export interface WallTime extends CalendarDate {
  hour: number; // 0-23
  minute: number;
  // "Mon" ... "Sun", as the platform's en-US short weekday.
  weekday: string;
}

const DAY_MS = 86_400_000;

let formatter: Intl.DateTimeFormat | null = null;

function newYorkFormatter(): Intl.DateTimeFormat {
  formatter ??= new Intl.DateTimeFormat("en-US", {
    timeZone: NEW_YORK_TIME_ZONE,
    hourCycle: "h23",
    weekday: "short",
    year: "numeric",
    month: "2-digit",
    day: "2-digit",
    hour: "2-digit",
    minute: "2-digit",
  });
  return formatter;
}

// Made once per locale: the tray line writes one at every scheduler tick, also in the background.
const DATE_TIME_FORMATS: Partial<Record<Locale, Intl.DateTimeFormat>> = {};

// The page's form of a New York time, the locale's short month: "Dec 17, 13:09", "12月17日 13:09".
export function newYorkDateTimeText(instantMs: number, locale: Locale): string {
  const format = (DATE_TIME_FORMATS[locale] ??= new Intl.DateTimeFormat(locale, {
    timeZone: NEW_YORK_TIME_ZONE,
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  }));
  return format.format(instantMs);
}

export function newYorkWallTime(instantMs: number): WallTime {
  const parts: Record<string, string> = {};
  for (const part of newYorkFormatter().formatToParts(new Date(instantMs))) parts[part.type] = part.value;
  return {
    year: Number(parts.year),
    month: Number(parts.month),
    day: Number(parts.day),
    // Some engines write midnight as "24" even in a 23-hour cycle.
    hour: Number(parts.hour) % 24,
    minute: Number(parts.minute),
    weekday: parts.weekday ?? "",
  };
}

function fieldsAsUtc(w: CalendarDate & { hour: number; minute: number }): number {
  return Date.UTC(w.year, w.month - 1, w.day, w.hour, w.minute);
}

// The instant of a New York wall time: start from the same fields read as UTC and correct the
// guess by the difference between the wanted and the observed wall time, three times (enough to
// settle across a daylight-saving change).
export function wallTimeToInstant(date: CalendarDate, hour: number, minute: number): number {
  const wanted = fieldsAsUtc({ ...date, hour, minute });
  let guess = wanted;
  for (let i = 0; i < 3; i++) guess += wanted - fieldsAsUtc(newYorkWallTime(guess));
  return guess;
}

export function minuteOfDay(w: { hour: number; minute: number }): number {
  return (w.hour % 24) * 60 + w.minute;
}

export function dateText(date: CalendarDate): string {
  const pad = (n: number, width: number) => String(n).padStart(width, "0");
  return `${pad(date.year, 4)}-${pad(date.month, 2)}-${pad(date.day, 2)}`;
}

export function parseDateText(text: string): CalendarDate | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!match) return null;
  const date = { year: Number(match[1]), month: Number(match[2]), day: Number(match[3]) };
  const back = new Date(Date.UTC(date.year, date.month - 1, date.day));
  if (back.getUTCMonth() !== date.month - 1 || back.getUTCDate() !== date.day) return null;
  return date;
}

export function addDays(date: CalendarDate, days: number): CalendarDate {
  const moved = new Date(Date.UTC(date.year, date.month - 1, date.day) + days * DAY_MS);
  return { year: moved.getUTCFullYear(), month: moved.getUTCMonth() + 1, day: moved.getUTCDate() };
}

// 0 = Sunday ... 6 = Saturday.
export function dayOfWeek(date: CalendarDate): number {
  return new Date(Date.UTC(date.year, date.month - 1, date.day)).getUTCDay();
}

export function sameDate(a: CalendarDate, b: CalendarDate): boolean {
  return a.year === b.year && a.month === b.month && a.day === b.day;
}

export function newYorkDate(instantMs: number): CalendarDate {
  const { year, month, day } = newYorkWallTime(instantMs);
  return { year, month, day };
}

const SUNDAY = 0;
const MONDAY = 1;
const THURSDAY = 4;
const SATURDAY = 6;

// The n-th weekday of a month: day 1 + ((weekday - weekday of the 1st + 7) mod 7) + 7 (n - 1).
function nthWeekday(year: number, month: number, weekday: number, n: number): CalendarDate {
  const first = dayOfWeek({ year, month, day: 1 });
  return { year, month, day: 1 + ((weekday - first + 7) % 7) + 7 * (n - 1) };
}

function lastMonday(year: number, month: number): CalendarDate {
  let date = addDays({ year, month: month + 1, day: 1 }, -1);
  while (dayOfWeek(date) !== MONDAY) date = addDays(date, -1);
  return date;
}

// Easter Sunday by the anonymous Gregorian computus.
function easterSunday(year: number): CalendarDate {
  const a = year % 19;
  const b = Math.floor(year / 100);
  const c = year % 100;
  const d = Math.floor(b / 4);
  const e = b % 4;
  const f = Math.floor((b + 8) / 25);
  const g = Math.floor((b - f + 1) / 3);
  const h = (19 * a + b - d - g + 15) % 30;
  const i = Math.floor(c / 4);
  const k = c % 4;
  const l = (32 + 2 * e + 2 * i - h - k) % 7;
  const m = Math.floor((a + 11 * h + 22 * l) / 451);
  const month = Math.floor((h + l - 7 * m + 114) / 31);
  const day = ((h + l - 7 * m + 114) % 31) + 1;
  return { year, month, day };
}

// A fixed-date holiday on a Saturday is observed the Friday before, on a Sunday the Monday after.
function observed(year: number, month: number, day: number): CalendarDate {
  const date = { year, month, day };
  const weekday = dayOfWeek(date);
  if (weekday === SATURDAY) return addDays(date, -1);
  if (weekday === SUNDAY) return addDays(date, 1);
  return date;
}

// The exchange holidays observed in `year`, as YYYY-MM-DD texts.
export function holidaysOfYear(year: number): Set<string> {
  const dates: CalendarDate[] = [];
  // A New Year's Day on a Saturday is not observed on the Friday before: December 31 ends a year
  // and stays a full trading day (2021-12-31, 2027-12-31), as the core's clock has it.
  if (dayOfWeek({ year, month: 1, day: 1 }) !== SATURDAY) dates.push(observed(year, 1, 1));
  dates.push(nthWeekday(year, 1, MONDAY, 3));
  dates.push(nthWeekday(year, 2, MONDAY, 3));
  dates.push(addDays(easterSunday(year), -2));
  dates.push(lastMonday(year, 5));
  if (year >= 2022) dates.push(observed(year, 6, 19));
  dates.push(observed(year, 7, 4));
  dates.push(nthWeekday(year, 9, MONDAY, 1));
  dates.push(nthWeekday(year, 11, THURSDAY, 4));
  dates.push(observed(year, 12, 25));
  return new Set(dates.map(dateText));
}

export function isTradingDay(date: CalendarDate): boolean {
  const weekday = dayOfWeek(date);
  if (weekday === SATURDAY || weekday === SUNDAY) return false;
  // Every observed holiday now falls inside its own year, so the year's own list is enough.
  return !holidaysOfYear(date.year).has(dateText(date));
}

export function nextTradingDay(date: CalendarDate): CalendarDate {
  let next = addDays(date, 1);
  while (!isTradingDay(next)) next = addDays(next, 1);
  return next;
}

// 13 on the exchange's early-close days, 16 otherwise. July 3 closes early whenever the market
// trades that day, a Monday included (2023-07-03).
export function marketCloseHour(date: CalendarDate): number {
  const dayAfterThanksgiving = addDays(nthWeekday(date.year, 11, THURSDAY, 4), 1);
  if (sameDate(date, dayAfterThanksgiving)) return 13;
  const earlyDate = (date.month === 12 && date.day === 24) || (date.month === 7 && date.day === 3);
  if (earlyDate && isTradingDay(date)) return 13;
  return 16;
}

// The instant from which a day order placed at `placedMs` can no longer be working, by the date it
// trades for (from 20:00 the overnight session trades for the next trading day): the regular close
// of that date (13:00 on an early close) for an order of the regular session, which is sent for
// regular hours only; 20:00 of that date, the end of its after-hours session, for an order that
// may work outside regular hours (placed in the pre-market, after-hours or overnight session).
export function dayOrderEnd(placedMs: number, session: string): number {
  const wall = newYorkWallTime(placedMs);
  let date: CalendarDate = { year: wall.year, month: wall.month, day: wall.day };
  if (wall.hour >= 20) date = addDays(date, 1);
  if (!isTradingDay(date)) date = nextTradingDay(date);
  return session === "regular" ? wallTimeToInstant(date, marketCloseHour(date), 0) : wallTimeToInstant(date, 20, 0);
}
