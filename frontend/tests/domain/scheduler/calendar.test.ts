import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import {
  dayOrderEnd,
  holidaysOfYear,
  isTradingDay,
  marketCloseHour,
  newYorkWallTime,
  parseDateText,
  wallTimeToInstant,
} from "../../../src/domain/scheduler/calendar";

// The table the core's clock is checked against too (made by make_market_calendar.py).
const TABLE = JSON.parse(
  readFileSync(fileURLToPath(new URL("../../../../tests/fixtures/market_calendar.json", import.meta.url)), "utf8"),
) as { rows: Array<[string, boolean, number, string | null]> };

describe("the page's market calendar", () => {
  it("agrees with the shared table on every date from 2020 to 2045", () => {
    expect(TABLE.rows[0]![0]).toBe("2020-01-01");
    expect(TABLE.rows.at(-1)![0]).toBe("2045-12-31");
    const mismatches: string[] = [];
    for (const [text, trading, closeHour, closeAt] of TABLE.rows) {
      const date = parseDateText(text)!;
      const got = {
        trading: isTradingDay(date),
        closeHour: marketCloseHour(date),
        closeAt: trading ? new Date(wallTimeToInstant(date, marketCloseHour(date), 0)).toISOString() : null,
      };
      const want = { trading, closeHour, closeAt: closeAt === null ? null : closeAt.replace("Z", ".000Z") };
      if (JSON.stringify(got) !== JSON.stringify(want)) mismatches.push(`${text}: ${JSON.stringify(got)}`);
    }
    expect(mismatches).toEqual([]);
  });

  it.each([
    ["2021-12-31", true, "a Saturday New Year's Day is not observed on the Friday before"],
    ["2027-12-31", true, "again in 2027"],
    ["2023-01-02", false, "a Sunday New Year's Day moves to the Monday"],
    ["2021-06-18", true, "Juneteenth only from 2022"],
    ["2022-06-20", false, "Juneteenth 2022 on a Sunday moves to the Monday"],
    ["2025-04-18", false, "Good Friday 2025"],
    ["2024-03-29", false, "Good Friday 2024"],
    ["2021-12-24", false, "a Saturday Christmas closes the Friday before"],
  ])("%s trading %s: %s", (text, trading) => {
    expect(isTradingDay(parseDateText(text)!)).toBe(trading);
  });

  it("closes early after Thanksgiving, on December 24 and on every trading July 3, Mondays included", () => {
    const close = (text: string) => marketCloseHour(parseDateText(text)!);
    expect([close("2025-11-28"), close("2025-12-24"), close("2025-07-03"), close("2023-07-03"), close("2028-07-03")]).toEqual([
      13, 13, 13, 13, 13,
    ]);
    // Not trading days: no early close.
    expect([close("2022-12-24"), close("2021-07-03"), close("2026-07-03")]).toEqual([16, 16, 16]);
  });

  it("lists ten holidays from 2022 on and none on Dec 31 for a Saturday New Year", () => {
    expect([...holidaysOfYear(2022)].sort()).toEqual([
      "2022-01-17", "2022-02-21", "2022-04-15", "2022-05-30", "2022-06-20", "2022-07-04", "2022-09-05",
      "2022-11-24", "2022-12-26",
    ]);
    expect(holidaysOfYear(2021).has("2021-12-31")).toBe(false);
  });

  it("maps New York wall times to instants on both sides of each daylight-saving change", () => {
    const at = (text: string, hour: number, minute: number) =>
      new Date(wallTimeToInstant(parseDateText(text)!, hour, minute)).toISOString();
    expect(at("2025-03-07", 11, 0)).toBe("2025-03-07T16:00:00.000Z");
    expect(at("2025-03-10", 11, 0)).toBe("2025-03-10T15:00:00.000Z");
    expect(at("2025-03-09", 20, 30)).toBe("2025-03-10T00:30:00.000Z");
    expect(at("2025-10-31", 11, 0)).toBe("2025-10-31T15:00:00.000Z");
    expect(at("2025-11-03", 11, 0)).toBe("2025-11-03T16:00:00.000Z");
    expect(at("2025-11-02", 3, 0)).toBe("2025-11-02T08:00:00.000Z");
    expect(newYorkWallTime(Date.parse("2025-11-02T05:59:00Z"))).toMatchObject({ day: 2, hour: 1, minute: 59 });
    expect(newYorkWallTime(Date.parse("2025-11-02T06:00:00Z"))).toMatchObject({ day: 2, hour: 1, minute: 0 });
    expect(newYorkWallTime(Date.parse("2026-01-05T05:00:00Z"))).toMatchObject({ day: 5, hour: 0, minute: 0, weekday: "Mon" });
  });

  // New York is on standard time (UTC-5) in December and January.
  it.each([
    ["regular, an ordinary day: the close", "2026-12-21T15:05:00Z", "regular", "2026-12-21T21:00:00.000Z"],
    ["regular, the early close of Dec 24: 13:00", "2026-12-24T15:05:00Z", "regular", "2026-12-24T18:00:00.000Z"],
    ["pre-market: it may work until the after-hours session ends", "2026-12-21T13:00:00Z", "pre_market", "2026-12-22T01:00:00.000Z"],
    ["after-hours on the early close: 20:00 of that date", "2026-12-24T19:00:00Z", "after_hours", "2026-12-25T01:00:00.000Z"],
    ["overnight from Monday 21:00 trades for Tuesday", "2026-12-22T02:00:00Z", "overnight", "2026-12-23T01:00:00.000Z"],
    ["overnight from Dec 31 21:00: Jan 1 is closed, so Jan 4", "2027-01-01T02:00:00Z", "overnight", "2027-01-05T01:00:00.000Z"],
  ])("a day order's end: %s", (_name, placed, session, end) => {
    expect(new Date(dayOrderEnd(Date.parse(placed), session)).toISOString()).toBe(end);
  });
});
