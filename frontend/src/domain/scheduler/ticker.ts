// The scheduler's heartbeat: the page's own interval plus every native schedule tick.

export interface TickerHost {
  // Listens to "vrl://native-schedule-tick" (the payload is ignored); returns the unlisten
  // function. Outside the desktop shell there are no native ticks.
  listenNativeTick(handler: () => void): (() => void) | Promise<() => void>;
  setInterval(handler: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  // With a clock, the interval keeps step with it: each tick falls just after a whole multiple of
  // the interval on that clock instead of wherever the ticker happened to start. Scheduled
  // instants are whole minutes, so a due run is seen as its instant passes, not up to one
  // interval later.
  clock?: {
    now(): number;
    setTimeout(handler: () => void, ms: number): unknown;
    clearTimeout(handle: unknown): void;
    setInterval(handler: () => void, ms: number): unknown;
    clearInterval(handle: unknown): void;
  };
  // With a clock, the stretches in which a tick would decide nothing: the ticker lets the marks
  // inside one pass without a timer, so a page with nothing due does not wake every interval.
  quiet?: TickerQuiet;
}

export interface TickerQuiet {
  // The time on the clock from which a tick may decide something again, while the ticks before it
  // would decide nothing; null when that cannot be said (the next tick must run).
  until(): number | null;
  // Registers a listener for changes of what `until` judges; returns the unlisten function.
  onChange(listener: () => void): () => void;
}

// How far after the mark an aligned tick is asked for, so the instant has passed on the clock
// that judges it even when a timer fires a little early.
export const ALIGNED_TICK_LATE_MS = 25;

// How far past its mark an aligned tick may fall before the ticker aims again: a timer that fired
// early or late by more, or a clock that moved, re-aligns it. The engine holds a hidden page's
// repeating timers to a grid of one second, so there a tick within a second of its mark is as
// close as any timer comes; aiming again would only make a new timer at every tick.
export const ALIGNED_TICK_DRIFT_MS = 1_000;

// The longest a quiet stretch is slept through on the page's own timer without the time being
// looked at. That timer keeps time on a clock that a suspended machine or a moved wall clock
// leaves behind; the native ticks, which keep coming through a quiet stretch, read the wall clock
// every 15 s and wake a stretch that a suspend or a step of the clock ended. Without them (outside
// the desktop shell) the stretch is judged again at least this often; every change the ticker is
// told of judges it too and moves the look on, so while a broker is polled each minute its answers
// do the looking and the timer itself does not fire.
export const QUIET_SLEEP_MAX_MS = 75_000;

// Calls onTick at once, then every intervalMs and on every native tick, until the returned
// function is called; with a clock, a quiet stretch is slept through on the page's own timer
// (startAligned) while every native tick still reaches onTick.
export function startScheduleTicker(intervalMs: number, onTick: () => void, host: TickerHost): () => void {
  let stopped = false;
  const tick = () => {
    if (!stopped) onTick();
  };
  let onNative: () => void = tick;
  // A listener that is registered only after the stop is removed at once.
  let unlisten: (() => void) | null = null;
  const registered = host.listenNativeTick(() => onNative());
  if (typeof registered === "function") unlisten = registered;
  else void registered.then((stop) => (stopped ? stop() : (unlisten = stop)));
  let stopTimer: () => void;
  if (host.clock) {
    const aligned = startAligned(intervalMs, tick, host.clock, () => stopped, host.quiet);
    onNative = aligned.native;
    stopTimer = aligned.stop;
  } else {
    stopTimer = startInterval(intervalMs, tick, host);
  }
  tick();
  return () => {
    stopped = true;
    stopTimer();
    unlisten?.();
    unlisten = null;
  };
}

function startInterval(intervalMs: number, tick: () => void, host: TickerHost): () => void {
  const handle = host.setInterval(tick, intervalMs);
  return () => host.clearInterval(handle);
}

// One repeating interval kept on the marks of the clock: a timeout aims the first tick just past
// the next mark, an interval carries on from there, and only a tick that finds itself off its
// mark (a late or early timer, a moved clock) aims again. Between re-alignments a tick makes no
// timer and no closure. A quiet stretch is slept through: after a tick that finds one, a single
// timeout aims at the first mark at or after its end (at most QUIET_SLEEP_MAX_MS ahead), and a
// change of what the stretch was judged on, or a native tick, that ends it sooner aims at the next
// mark again.
function startAligned(
  intervalMs: number,
  tick: () => void,
  clock: NonNullable<TickerHost["clock"]>,
  stopped: () => boolean,
  quiet: TickerQuiet | undefined,
): { native: () => void; stop: () => void } {
  let timeout: unknown = null;
  let interval: unknown = null;
  // The mark a quiet sleep aims at, while one runs.
  let sleepingTo: number | null = null;
  const sinceMark = () => ((clock.now() % intervalMs) + intervalMs) % intervalMs;
  // Past the mark (the instant has passed on the clock) and not by more than the drift allowed.
  const onStep = () => sinceMark() <= ALIGNED_TICK_LATE_MS + ALIGNED_TICK_DRIFT_MS;
  const clearTimers = () => {
    if (interval !== null) clock.clearInterval(interval);
    if (timeout !== null) clock.clearTimeout(timeout);
    interval = null;
    timeout = null;
    sleepingTo = null;
  };
  const aim = () => {
    clearTimers();
    timeout = clock.setTimeout(first, intervalMs - sinceMark() + ALIGNED_TICK_LATE_MS);
  };
  // The mark to sleep to when the ticks before it would decide nothing and it lies beyond the next
  // mark; null when the next mark must be ticked.
  const quietMark = (): number | null => {
    const until = quiet?.until() ?? null;
    if (until === null || Number.isNaN(until)) return null;
    const now = clock.now();
    const next = now - sinceMark() + intervalMs;
    const latest = Math.floor((now + QUIET_SLEEP_MAX_MS) / intervalMs) * intervalMs;
    const mark = Math.min(Math.ceil(until / intervalMs) * intervalMs, latest);
    return mark > next ? mark : null;
  };
  const sleep = (mark: number) => {
    clearTimers();
    sleepingTo = mark;
    timeout = clock.setTimeout(first, mark - clock.now() + ALIGNED_TICK_LATE_MS);
  };
  // After a tick of the page's own timer: sleep through a quiet stretch, else stay on the marks.
  const settle = (onInterval: boolean) => {
    if (stopped()) return;
    const mark = quietMark();
    if (mark !== null) return sleep(mark);
    if (onInterval) {
      if (!onStep()) aim();
    } else if (onStep()) interval = clock.setInterval(repeat, intervalMs);
    else aim();
  };
  // A sleep ends sooner when the stretch no longer holds or ends before the mark it aims at, and
  // aims later when the stretch, just judged, holds on past it; a stretch found while on the
  // marks is slept through.
  const reconsider = () => {
    if (stopped()) return;
    const mark = quietMark();
    if (sleepingTo === null) {
      if (mark !== null) sleep(mark);
    } else if (mark === null) aim();
    else if (mark !== sleepingTo) sleep(mark);
  };
  const repeat = () => {
    if (stopped()) return;
    tick();
    // A tick may stop the ticker.
    settle(true);
  };
  const first = () => {
    timeout = null;
    sleepingTo = null;
    if (stopped()) return;
    tick();
    settle(false);
  };
  const stopListening = quiet?.onChange(reconsider) ?? null;
  aim();
  return {
    // The tick itself judges whether the stretch still holds on the wall clock, and acts at once
    // when it does not. A sleep whose stretch still holds keeps its timer (the native tick has
    // done the looking); one that ended goes back to the marks, and one that ends sooner than its
    // mark sleeps to the sooner one.
    native: () => {
      if (stopped()) return;
      tick();
      if (stopped()) return;
      if (sleepingTo === null) return reconsider();
      const mark = quietMark();
      if (mark === null) aim();
      else if (mark < sleepingTo) sleep(mark);
    },
    stop: () => {
      clearTimers();
      stopListening?.();
    },
  };
}
