import { describe, expect, it, vi } from "vitest";
import { ALIGNED_TICK_DRIFT_MS, ALIGNED_TICK_LATE_MS, startScheduleTicker } from "../../../src/domain/scheduler/ticker";

// A clock with timers the test fires by moving it; the service clock runs `offset` ahead. An
// interval's next firing counts from when it fired, as WebKit's does, so a late timer's lateness
// carries over into the ticks after it.
function movedClock(start: number, offset = 0) {
  let now = start;
  let timers: Array<{ at: number; handler: () => void; id: number; every?: number }> = [];
  let nextId = 1;
  const made = { timeouts: 0, intervals: 0 };
  const add = (handler: () => void, ms: number, every?: number) => {
    const id = nextId++;
    timers.push({ at: now + ms, handler, id, every });
    return id;
  };
  const clear = (id: unknown) => void (timers = timers.filter((t) => t.id !== id));
  return {
    clock: {
      now: () => now + offset,
      setTimeout: (handler: () => void, ms: number) => (made.timeouts++, add(handler, ms)),
      clearTimeout: clear,
      setInterval: (handler: () => void, ms: number) => (made.intervals++, add(handler, ms, ms)),
      clearInterval: clear,
    },
    // Moves the device clock to `to`, firing the timers due on the way in order, each `late` ms
    // after it was due (before it, when negative), or when `fires` says a timer due then fires.
    advance(to: number, late = 0, fires: (due: number) => number = (due) => due + late) {
      for (;;) {
        const due = timers.filter((t) => t.at <= to).sort((a, b) => a.at - b.at)[0];
        if (!due) break;
        now = Math.max(now, fires(due.at));
        if (due.every === undefined) timers = timers.filter((t) => t !== due);
        else due.at = now + due.every;
        due.handler();
      }
      now = Math.max(now, to);
    },
    moveServiceClock(ms: number) {
      offset += ms;
    },
    pending: () => timers.length,
    made,
  };
}

const noNative = { listenNativeTick: () => () => {}, setInterval: vi.fn(() => 1), clearInterval: vi.fn() };

describe("the scheduler tick kept in step with the service clock", () => {
  it("ticks just after every whole five seconds of the service clock, wherever it started, on one interval", () => {
    // The device clock is 1,234 ms behind the service clock; the ticker starts at an odd moment.
    const t = movedClock(1_000_000_000_321, 1_234);
    const seen: number[] = [];
    const stop = startScheduleTicker(5000, () => seen.push(t.clock.now()), { ...noNative, clock: t.clock });
    expect(noNative.setInterval).not.toHaveBeenCalled();
    t.advance(1_000_000_060_000);
    // At once, then one tick per mark, each just after it.
    expect(seen).toHaveLength(13);
    expect(new Set(seen.slice(1).map((at) => at - (at % 5000))).size).toBe(12);
    for (const at of seen.slice(1)) expect(at % 5000).toBe(ALIGNED_TICK_LATE_MS);
    // One timeout to reach the first mark and one interval from there: no timer per tick.
    expect(t.made).toEqual({ timeouts: 1, intervals: 1 });
    stop();
    expect(t.pending()).toBe(0);
    t.advance(1_000_000_120_000);
    expect(seen).toHaveLength(13);
  });

  it.each([
    ["late", 300],
    ["early", -10],
  ])("timers that fire %s stay within the drift of every mark: the interval is aimed again only when off it", (_what, late) => {
    const t = movedClock(1_000_000_000_321, 1_234);
    const seen: number[] = [];
    startScheduleTicker(5000, () => seen.push(t.clock.now()), { ...noNative, clock: t.clock });
    t.advance(1_000_000_120_000, late);
    const ticks = seen.slice(1);
    // A tick before its mark is followed at once by one just past it, so no mark is missed and
    // every mark has a tick within the drift (plus the timer's own lateness) after it.
    const marks = new Map<number, number>();
    for (const at of ticks) {
      const since = at % 5000;
      if (since > 5000 - 100) continue;
      expect(since).toBeLessThanOrEqual(ALIGNED_TICK_LATE_MS + ALIGNED_TICK_DRIFT_MS + Math.max(late, 0));
      marks.set(at - since, (marks.get(at - since) ?? 0) + 1);
    }
    expect(marks.size).toBe(24);
    for (const count of marks.values()) expect(count).toBe(1);
    // Aimed again now and then, not at every tick.
    expect(t.made.timeouts).toBeGreaterThan(1);
    expect(t.made.timeouts).toBeLessThan(ticks.length / 2);
  });

  it("on a hidden page's one-second timer grid the interval runs on without being aimed again, each tick within a second of its mark", () => {
    const t = movedClock(1_000_000_000_321, 1_234);
    const seen: number[] = [];
    startScheduleTicker(5000, () => seen.push(t.clock.now()), { ...noNative, clock: t.clock });
    // Timers fire at the first grid point (370 ms past each whole device second) at or after their time.
    const grid = (due: number) => Math.ceil((due - 370) / 1000) * 1000 + 370;
    t.advance(1_000_000_120_000, 0, grid);
    const ticks = seen.slice(1);
    expect(ticks).toHaveLength(24);
    for (const at of ticks) expect(at % 5000).toBeLessThanOrEqual(ALIGNED_TICK_LATE_MS + ALIGNED_TICK_DRIFT_MS);
    expect(new Set(ticks.map((at) => at - (at % 5000))).size).toBe(24);
    expect(t.made).toEqual({ timeouts: 1, intervals: 1 });
  });

  it("a moved service clock is followed: the tick after the move is aimed again at the new marks", () => {
    const t = movedClock(1_000_000_000_000);
    const seen: number[] = [];
    startScheduleTicker(5000, () => seen.push(t.clock.now()), { ...noNative, clock: t.clock });
    t.advance(1_000_000_020_000);
    t.moveServiceClock(1_700);
    t.advance(1_000_000_040_000);
    // The first tick after the move falls off its mark; the next ones are back just after theirs.
    const after = seen.filter((at) => at > 1_000_000_021_700);
    expect(after[0]! % 5000).not.toBe(ALIGNED_TICK_LATE_MS);
    for (const at of after.slice(1)) expect(at % 5000).toBe(ALIGNED_TICK_LATE_MS);
    expect(t.made.timeouts).toBe(2);
  });

  it("a scheduled minute is ticked within a fraction of a second of its instant, not up to five seconds later", () => {
    const boundary = Date.parse("2026-12-17T15:05:00.000Z");
    // Started 3.7 s after a mark: an unaligned interval would tick at 15:05:03.7.
    const t = movedClock(boundary - 61_300);
    const seen: number[] = [];
    startScheduleTicker(5000, () => seen.push(t.clock.now()), { ...noNative, clock: t.clock });
    t.advance(boundary + 1000);
    const first = seen.find((at) => at >= boundary)!;
    expect(first - boundary).toBe(ALIGNED_TICK_LATE_MS);
  });

  it("a stop during a tick leaves no timer behind", () => {
    const t = movedClock(10_000);
    let stop: () => void = () => {};
    let ticks = 0;
    stop = startScheduleTicker(5000, () => {
      ticks += 1;
      if (ticks === 2) stop();
    }, { ...noNative, clock: t.clock });
    // Just past the first mark: the tick there stopped the ticker.
    t.advance(15_100);
    expect(ticks).toBe(2);
    expect(t.pending()).toBe(0);
  });
});
