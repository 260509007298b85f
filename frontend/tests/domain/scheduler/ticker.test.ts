import { describe, expect, it, vi } from "vitest";
import { ALIGNED_TICK_DRIFT_MS, ALIGNED_TICK_LATE_MS, QUIET_SLEEP_MAX_MS, startScheduleTicker, type TickerQuiet } from "../../../src/domain/scheduler/ticker";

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

// A quiet stretch the test sets and ends; `changed` tells the ticker as the page's units do.
function quietStretch() {
  let until: number | null = null;
  const listeners = new Set<() => void>();
  const quiet: TickerQuiet = {
    until: () => until,
    onChange: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
  return {
    quiet,
    set(to: number | null) {
      until = to;
      for (const listener of listeners) listener();
    },
    // Ends or moves the stretch without telling the ticker (the time passed it, nothing changed).
    quietly(to: number | null) {
      until = to;
    },
    listeners: () => listeners.size,
  };
}

// Native ticks by hand: the listener the ticker registered, while it is registered.
function nativeTicks() {
  let handler: (() => void) | null = null;
  let registrations = 0;
  return {
    host: {
      listenNativeTick: (h: () => void) => {
        registrations += 1;
        handler = h;
        return () => (handler = null);
      },
      setInterval: vi.fn(() => 1),
      clearInterval: vi.fn(),
    },
    fire: () => handler?.(),
    listening: () => handler !== null,
    registrations: () => registrations,
  };
}

describe("the scheduler tick through a stretch in which no tick decides anything", () => {
  const start = 1_000_000_000_000;
  // A ticker on a clock, with a quiet stretch and native ticks the test sets and fires.
  const ticking = () => {
    const t = movedClock(start);
    const s = quietStretch();
    const native = nativeTicks();
    const seen: number[] = [];
    startScheduleTicker(5000, () => seen.push(t.clock.now()), { ...native.host, clock: t.clock, quiet: s.quiet });
    return { t, s, native, seen };
  };

  it("sleeps to the first mark at or after the stretch's end on one timer, without a tick in between", () => {
    const t = movedClock(start + 321, 1_234);
    const s = quietStretch();
    const seen: number[] = [];
    startScheduleTicker(5000, () => seen.push(t.clock.now()), { ...noNative, clock: t.clock, quiet: s.quiet });
    // The first mark's tick finds the stretch; it ends 42.5 s on, between two marks.
    t.advance(start + 4_000);
    s.quietly(start + 4_000 + 42_500);
    t.advance(start + 10_000);
    const found = seen.length;
    t.advance(start + 50_500);
    const after = seen.slice(found);
    expect(after).toEqual([start + 50_000 + ALIGNED_TICK_LATE_MS]);
    // From there, with the stretch over, the marks are ticked again.
    s.quietly(null);
    t.advance(start + 70_500);
    expect(seen.slice(found + 1).map((at) => at % 5000)).toEqual([ALIGNED_TICK_LATE_MS, ALIGNED_TICK_LATE_MS, ALIGNED_TICK_LATE_MS, ALIGNED_TICK_LATE_MS]);
  });

  it("a long stretch is looked at every QUIET_SLEEP_MAX_MS on the page's own timer, and every native tick meanwhile reaches the tick", () => {
    const { t, s, native, seen } = ticking();
    s.set(start + 24 * 3_600_000);
    const slept = seen.length;
    t.advance(start + 30 * 60_000 + 100);
    const looks = seen.slice(slept);
    expect(looks).toHaveLength(Math.floor((30 * 60_000) / QUIET_SLEEP_MAX_MS));
    expect(looks[0]).toBe(start + QUIET_SLEEP_MAX_MS + ALIGNED_TICK_LATE_MS);
    for (const [i, at] of looks.slice(1).entries()) expect(at - looks[i]!).toBe(QUIET_SLEEP_MAX_MS);
    // The native ticks, every 15 s, each reach the tick; a stretch that still holds keeps the
    // sleep's one timer as it was.
    const timers = t.made.timeouts;
    const before = seen.length;
    for (let i = 1; i <= 8; i++) {
      t.advance(t.clock.now() + 15_000);
      native.fire();
    }
    expect(seen.length - before).toBe(8 + Math.floor((8 * 15_000) / QUIET_SLEEP_MAX_MS));
    expect(t.made.timeouts - timers).toBe(Math.floor((8 * 15_000) / QUIET_SLEEP_MAX_MS));
    expect(native.listening()).toBe(true);
    expect(native.registrations()).toBe(1);
  });

  // The page's own timer keeps time on a clock that stands still while the machine sleeps, and
  // does not follow a step of the wall clock: the wall clock moves, its timers do not.
  it.each([
    ["a suspend over the stretch's end", 6 * 60_000],
    ["a forward step of the wall clock past it", 11 * 60_000],
  ])("%s: the next native tick is the tick that finds it, and the marks are ticked from there", (_what, jump) => {
    const { t, s, native, seen } = ticking();
    s.set(start + 5 * 60_000);
    t.advance(start + 1_000);
    t.moveServiceClock(jump);
    // The tick the native tick brings finds the stretch over.
    s.quietly(null);
    const before = seen.length;
    native.fire();
    expect(seen.slice(before)).toEqual([start + 1_000 + jump]);
    // From there every mark is ticked, not the sleep's look 74 s on.
    t.advance(start + 21_000);
    expect(seen.length - before).toBe(1 + 4);
  });

  it("a native tick that finds the stretch ending sooner sleeps to the sooner mark", () => {
    const { t, s, native, seen } = ticking();
    s.set(start + 3_600_000);
    t.advance(start + 10_000);
    s.quietly(start + 32_000);
    native.fire();
    const before = seen.length;
    t.advance(start + 36_000);
    expect(seen.slice(before)).toEqual([start + 35_000 + ALIGNED_TICK_LATE_MS]);
  });

  it("a change that ends the stretch is ticked at the next mark; one after which it holds moves the look on", () => {
    const t = movedClock(start);
    const s = quietStretch();
    const seen: number[] = [];
    startScheduleTicker(5000, () => seen.push(t.clock.now()), { ...noNative, clock: t.clock, quiet: s.quiet });
    s.set(start + 3_600_000);
    const slept = seen.length;
    // Told of a change every minute, the stretch judged holding each time: the timer never fires.
    for (let at = start + 60_000; at <= start + 600_000; at += 60_000) {
      t.advance(at);
      s.set(start + 3_600_000);
    }
    expect(seen.length).toBe(slept);
    // Once nothing more is told, the look comes QUIET_SLEEP_MAX_MS after the last change.
    t.advance(start + 600_000 + QUIET_SLEEP_MAX_MS + 100);
    expect(seen.slice(slept)).toEqual([start + 600_000 + QUIET_SLEEP_MAX_MS + ALIGNED_TICK_LATE_MS]);
    t.advance(start + 20_000 + 700_000);
    // An edit 1.3 s later makes the next tick decide something: it comes at the next mark.
    t.advance(start + 721_300);
    const before = seen.length;
    s.set(null);
    t.advance(start + 726_000);
    expect(seen.slice(before)).toEqual([start + 725_000 + ALIGNED_TICK_LATE_MS]);
  });

  it("a stretch that ends before the next mark changes nothing: every mark is ticked", () => {
    const t = movedClock(start);
    const s = quietStretch();
    const seen: number[] = [];
    startScheduleTicker(5000, () => seen.push(t.clock.now()), { ...noNative, clock: t.clock, quiet: s.quiet });
    t.advance(start + 60_000, 0);
    // Every tick finds a stretch that ends within the interval.
    const ticks = seen.length;
    for (let at = start + 60_000; at < start + 120_000; at += 5_000) {
      s.quietly(t.clock.now() + 3_000);
      t.advance(at + 5_000);
    }
    expect(seen.length - ticks).toBe(12);
  });

  it("a clock that moved past the stretch's end is found at the next look, and the marks are ticked from there", () => {
    const t = movedClock(start);
    const s = quietStretch();
    const seen: number[] = [];
    startScheduleTicker(5000, () => seen.push(t.clock.now()), { ...noNative, clock: t.clock, quiet: s.quiet });
    s.set(start + 3_600_000);
    t.advance(start + 10_000);
    // The service clock jumps past the stretch's end; the page's timer still aims at its look.
    t.moveServiceClock(3_600_000);
    s.quietly(null);
    const before = seen.length;
    t.advance(start + QUIET_SLEEP_MAX_MS + 1_000);
    expect(seen.length - before).toBe(1);
    t.advance(start + QUIET_SLEEP_MAX_MS + 21_000);
    expect(seen.length - before).toBe(5);
    for (const at of seen.slice(before + 1)) expect(at % 5000).toBe(ALIGNED_TICK_LATE_MS);
  });

  it("the stop ends the sleep and the listening", () => {
    const t = movedClock(start);
    const s = quietStretch();
    const native = nativeTicks();
    const stop = startScheduleTicker(5000, () => {}, { ...native.host, clock: t.clock, quiet: s.quiet });
    s.set(start + 3_600_000);
    expect(s.listeners()).toBe(1);
    stop();
    expect(t.pending()).toBe(0);
    expect(s.listeners()).toBe(0);
    expect(native.listening()).toBe(false);
  });
});

describe("the scheduler tick without a clock of its own (outside the page's timers)", () => {
  function host() {
    let intervalHandler: (() => void) | null = null;
    let native: (() => void) | null = null;
    const unlisten = vi.fn(() => (native = null));
    return {
      host: {
        listenNativeTick: (h: () => void) => ((native = h), unlisten),
        setInterval: (h: () => void) => ((intervalHandler = h), 7),
        clearInterval: vi.fn(),
      },
      interval: () => intervalHandler?.(),
      native: () => native?.(),
      unlisten,
    };
  }

  it("ticks at once, on every interval and on every native tick, and never after the stop", () => {
    const h = host();
    const onTick = vi.fn();
    const stop = startScheduleTicker(5000, onTick, h.host);
    expect(onTick).toHaveBeenCalledTimes(1);
    h.interval();
    h.native();
    expect(onTick).toHaveBeenCalledTimes(3);
    stop();
    h.interval();
    expect(onTick).toHaveBeenCalledTimes(3);
    expect(h.host.clearInterval).toHaveBeenCalledWith(7);
    expect(h.unlisten).toHaveBeenCalledTimes(1);
  });
});

describe("the native listener", () => {
  it.each([
    ["without a clock", false],
    ["kept in step with a clock", true],
  ])("%s: one that is registered only after the stop is removed at once", async (_what, withClock) => {
    let resolve: (stop: () => void) => void = () => {};
    const late = vi.fn();
    const host = { listenNativeTick: () => new Promise<() => void>((r) => (resolve = r)), setInterval: () => 1, clearInterval: () => {} };
    const stop = startScheduleTicker(5000, () => {}, withClock ? { ...host, clock: movedClock(1_000_000_000_000).clock, quiet: quietStretch().quiet } : host);
    stop();
    resolve(late);
    await Promise.resolve();
    await Promise.resolve();
    expect(late).toHaveBeenCalledTimes(1);
  });
});
