import { describe, expect, it } from "vitest";
import { PRE_CLOSE_REFRESH_MS, PreCloseRefresh } from "../../src/automation/pre_close";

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
