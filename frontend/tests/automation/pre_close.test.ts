import { describe, expect, it } from "vitest";
import { PRE_CLOSE_REFRESH_MS, PreCloseRefresh } from "../../src/automation/pre_close";
import { nextPreCloseRefreshWindow } from "../../src/domain/scheduler/schedule";

// Friday 2026-11-27, the day after Thanksgiving (the exchange closes at 13:00), in New York (EST).
const at = (time: string, date = "2026-11-27") => Date.parse(`${date}T${time}:00-05:00`);

type A = { strategyId: string; brokerType?: string; enabled: boolean; allocationPercent: number; executionTiming?: string };
const preClose: A = { strategyId: "tail", brokerType: "ibkr", enabled: true, allocationPercent: 30, executionTiming: "pre_close" };
const fixed: A = { strategyId: "core", brokerType: "ibkr", enabled: true, allocationPercent: 50, executionTiming: "fixed" };

function rig(start: number) {
  let now = start;
  const intervals: Array<{ run: () => void; ms: number; cleared: boolean }> = [];
  const native = new Set<() => void>();
  const refreshed: string[][] = [];
  let answer: () => void = () => {};
  const unit = new PreCloseRefresh<A>({
    listenNativeTick: (handler) => {
      native.add(handler);
      return () => native.delete(handler);
    },
    setInterval: (run, ms) => intervals.push({ run, ms, cleared: false }) - 1,
    clearInterval: (handle) => (intervals[handle as number]!.cleared = true),
    now: () => now,
    refresh: (allocations) => {
      refreshed.push(allocations.map((a) => a.strategyId));
      return new Promise<void>((resolve) => (answer = resolve));
    },
    log: () => {},
  });
  const live = () => intervals.filter((i) => !i.cleared);
  const tick = async (time: number) => {
    now = time;
    for (const i of live()) i.run();
    await Promise.resolve();
  };
  return { unit, intervals, live, native, refreshed, tick, answer: async () => { answer(); await new Promise((r) => setTimeout(r, 0)); }, setNow: (t: number) => (now = t) };
}

describe("the pre-close refresh", () => {
  it("runs every 15 s while the broker has a pre-close allocation, refreshing only those, inside the windows only", async () => {
    const r = rig(at("12:39"));
    r.unit.update(true, [fixed, preClose], "ibkr");
    expect(r.live().map((i) => i.ms)).toEqual([PRE_CLOSE_REFRESH_MS]);
    expect(r.native.size).toBe(1);
    // The check at once found 12:39: outside.
    expect(r.refreshed).toEqual([]);
    await r.tick(at("12:40"));
    expect(r.refreshed).toEqual([["tail"]]);
    // The service has not answered: no second request on top.
    await r.tick(at("12:40") + 15_000);
    expect(r.refreshed).toHaveLength(1);
    await r.answer();
    for (const native of r.native) native();
    await Promise.resolve();
    expect(r.refreshed).toHaveLength(2);
    await r.answer();
    await r.tick(at("13:00") + 59_000);
    expect(r.refreshed).toHaveLength(3);
    await r.answer();
    await r.tick(at("13:01"));
    await r.tick(at("15:39"));
    expect(r.refreshed).toHaveLength(3);
    await r.tick(at("15:40"));
    await r.answer();
    await r.tick(at("16:00") + 30_000);
    await r.answer();
    await r.tick(at("16:01"));
    expect(r.refreshed).toHaveLength(5);
    // A weekend inside the same hours: nothing.
    await r.tick(at("12:45", "2026-11-28"));
    expect(r.refreshed).toHaveLength(5);
  });

  it("does not run without a pre-close allocation of the active broker or without a user, and starts again when they change", async () => {
    const r = rig(at("12:45"));
    r.unit.update(true, [fixed, { ...preClose, enabled: false }, { ...preClose, strategyId: "lb", brokerType: "longbridge" }], "ibkr");
    expect(r.live()).toHaveLength(0);
    r.unit.update(false, [preClose], "ibkr");
    expect(r.live()).toHaveLength(0);
    r.unit.update(true, [preClose], "ibkr");
    expect(r.live()).toHaveLength(1);
    // The check at once, inside the window.
    expect(r.refreshed).toEqual([["tail"]]);
    await r.answer();
    // The same allocations again: the ticker keeps running; another one: it starts again.
    r.unit.update(true, [preClose, fixed], "ibkr");
    expect(r.intervals).toHaveLength(1);
    r.unit.update(true, [{ ...preClose, allocationPercent: 40 }], "ibkr");
    expect(r.intervals.map((i) => i.cleared)).toEqual([true, false]);
    await r.answer();
    r.unit.update(true, [preClose], "longbridge");
    expect(r.live()).toHaveLength(0);
    expect(r.native.size).toBe(0);
    r.unit.update(true, [preClose], "ibkr");
    r.unit.stop();
    expect(r.live()).toHaveLength(0);
    expect(r.native.size).toBe(0);
  });
});

// Timers on a clock the test moves; each firing is counted, so a check that wakes the page
// between the windows shows.
function clockRig(start: number) {
  let now = start;
  let timers: Array<{ at: number; handler: () => void; id: number; every?: number }> = [];
  let nextId = 1;
  const fired: number[] = [];
  const add = (handler: () => void, ms: number, every?: number) => (timers.push({ at: now + ms, handler, id: nextId, every }), nextId++);
  const clear = (id: unknown) => void (timers = timers.filter((t) => t.id !== id));
  const native = new Set<() => void>();
  const refreshed: number[] = [];
  const unit = new PreCloseRefresh<A>({
    listenNativeTick: (handler) => (native.add(handler), () => native.delete(handler)),
    setInterval: () => {
      throw new Error("with a clock the plain interval is not used");
    },
    clearInterval: () => {},
    clock: {
      now: () => now,
      setTimeout: (handler, ms) => add(handler, ms),
      clearTimeout: clear,
      setInterval: (handler, ms) => add(handler, ms, ms),
      clearInterval: clear,
    },
    now: () => now,
    refresh: async () => void refreshed.push(now),
    log: () => {},
  });
  const advance = async (to: number) => {
    for (;;) {
      const due = timers.filter((t) => t.at <= to).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      now = Math.max(now, due.at);
      if (due.every === undefined) timers = timers.filter((t) => t !== due);
      else due.at = now + due.every;
      fired.push(now);
      due.handler();
      await Promise.resolve();
    }
    now = Math.max(now, to);
  };
  return { unit, advance, fired, refreshed, native };
}

describe("the pre-close refresh between its windows", () => {
  it("sleeps to the next window, looking at the time at most every 75 s, and checks every 15 s inside it", async () => {
    const r = clockRig(at("12:00"));
    r.unit.update(true, [preClose], "ibkr");
    await r.advance(at("12:40") - 1);
    expect(r.refreshed).toEqual([]);
    // 40 minutes slept through in looks of 75 s at most, not 160 checks of 15 s.
    expect(r.fired.length).toBeLessThanOrEqual(Math.ceil((40 * 60_000) / 75_000) + 2);
    // The native ticks are still listened to: a suspend or a step of the clock is seen by them.
    expect(r.native.size).toBe(1);
    // The window is seen as it opens, then checked every 15 s through 13:00.
    await r.advance(at("13:01") - 1);
    expect(r.refreshed[0]).toBeGreaterThanOrEqual(at("12:40"));
    expect(r.refreshed[0]).toBeLessThan(at("12:40") + 1_000);
    expect(r.refreshed).toHaveLength(21 * 4);
    for (const [i, t] of r.refreshed.entries()) if (i > 0) expect(t - r.refreshed[i - 1]!).toBe(PRE_CLOSE_REFRESH_MS);
    expect(r.native.size).toBe(1);
    // Past the window it sleeps again, until 15:40.
    const firedBefore = r.fired.length;
    await r.advance(at("15:40") - 1);
    expect(r.refreshed).toHaveLength(21 * 4);
    expect(r.fired.length - firedBefore).toBeLessThanOrEqual(Math.ceil((159 * 60_000) / 75_000) + 2);
    await r.advance(at("15:40") + 500);
    expect(r.refreshed).toHaveLength(21 * 4 + 1);
  });

  it("sleeps through the weekend and opens again on Monday at 12:40", async () => {
    // Friday after the last window.
    const r = clockRig(at("16:05"));
    r.unit.update(true, [preClose], "ibkr");
    const monday = at("12:40", "2026-11-30");
    await r.advance(monday - 1);
    expect(r.refreshed).toEqual([]);
    expect(r.fired.length).toBeLessThanOrEqual(Math.ceil((monday - at("16:05")) / 75_000) + 2);
    await r.advance(monday + 500);
    expect(r.refreshed).toHaveLength(1);
  });

  it("finds the next window across days and daylight-saving changes", () => {
    const cases: Array<[string, number, number]> = [
      ["before the first window", at("09:00"), at("12:40")],
      ["inside the first window", at("12:50"), at("15:40")],
      ["between the windows", at("13:01"), at("15:40")],
      ["Friday evening to Monday", at("16:30"), at("12:40", "2026-11-30")],
      ["Saturday", at("12:45", "2026-11-28"), at("12:40", "2026-11-30")],
      // Sunday 2026-11-01 ends daylight saving; Monday's 12:40 is EST.
      ["across the end of daylight saving", Date.parse("2026-10-30T17:00:00-04:00"), Date.parse("2026-11-02T12:40:00-05:00")],
      ["across its start", Date.parse("2026-03-06T17:00:00-05:00"), Date.parse("2026-03-09T12:40:00-04:00")],
    ];
    for (const [label, now, opens] of cases) expect(nextPreCloseRefreshWindow(now), label).toBe(opens);
  });
});
