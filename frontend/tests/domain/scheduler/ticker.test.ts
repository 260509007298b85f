import { describe, expect, it, vi } from "vitest";
import { ALIGNED_TICK_LATE_MS, startScheduleTicker } from "../../../src/domain/scheduler/ticker";

// A clock with timeouts the test fires by moving it; the service clock runs `offset` ahead.
function movedClock(start: number, offset = 0) {
  let now = start;
  let timers: Array<{ at: number; handler: () => void; id: number }> = [];
  let nextId = 1;
  return {
    clock: {
      now: () => now + offset,
      setTimeout: (handler: () => void, ms: number) => {
        const id = nextId++;
        timers.push({ at: now + ms, handler, id });
        return id;
      },
      clearTimeout: (id: unknown) => void (timers = timers.filter((t) => t.id !== id)),
    },
    // Moves the device clock to `to`, firing the timers due on the way in order, each `late` ms late.
    advance(to: number, late = 0) {
      for (;;) {
        const due = timers.filter((t) => t.at <= to).sort((a, b) => a.at - b.at)[0];
        if (!due) break;
        timers = timers.filter((t) => t !== due);
        now = due.at + late;
        due.handler();
      }
      now = Math.max(now, to);
    },
    pending: () => timers.length,
  };
}

const noNative = { listenNativeTick: () => () => {}, setInterval: vi.fn(() => 1), clearInterval: vi.fn() };

describe("the scheduler tick kept in step with the service clock", () => {
  it("ticks just after every whole five seconds of the service clock, wherever it started and however late its timers fire", () => {
    // The device clock is 1,234 ms behind the service clock; the ticker starts at an odd moment.
    const t = movedClock(1_000_000_000_321, 1_234);
    const seen: number[] = [];
    const stop = startScheduleTicker(5000, () => seen.push(t.clock.now()), { ...noNative, clock: t.clock });
    expect(noNative.setInterval).not.toHaveBeenCalled();
    t.advance(1_000_000_020_000, 40);
    const marks = seen.slice(1).map((at) => at - (at % 5000));
    // At once, then one tick per mark, each after its mark and no later than the timer's lateness.
    expect(seen).toHaveLength(5);
    expect(new Set(marks).size).toBe(4);
    for (const at of seen.slice(1)) expect(at % 5000).toBe(ALIGNED_TICK_LATE_MS + 40);
    stop();
    expect(t.pending()).toBe(0);
    t.advance(1_000_000_060_000);
    expect(seen).toHaveLength(5);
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
