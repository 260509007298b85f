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
}

// How far after the mark an aligned tick is asked for, so the instant has passed on the clock
// that judges it even when a timer fires a little early.
export const ALIGNED_TICK_LATE_MS = 25;

// How far past its mark an aligned tick may fall before the ticker aims again: a timer that fired
// early or late by more, or a clock that moved, re-aligns it. The engine holds a hidden page's
// repeating timers to a grid of one second, so there a tick within a second of its mark is as
// close as any timer comes; aiming again would only make a new timer at every tick.
export const ALIGNED_TICK_DRIFT_MS = 1_000;

// Calls onTick at once, then every intervalMs and on every native tick, until the returned
// function is called.
export function startScheduleTicker(intervalMs: number, onTick: () => void, host: TickerHost): () => void {
  let stopped = false;
  const tick = () => {
    if (!stopped) onTick();
  };
  let unlisten: (() => void) | null = null;
  const registered = host.listenNativeTick(tick);
  if (typeof registered === "function") unlisten = registered;
  else {
    // A listener that arrives after the stop is removed at once.
    void registered.then((stop) => (stopped ? stop() : (unlisten = stop)));
  }
  const stopTimer = host.clock ? startAligned(intervalMs, tick, host.clock, () => stopped) : startInterval(intervalMs, tick, host);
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
// timer and no closure.
function startAligned(intervalMs: number, tick: () => void, clock: NonNullable<TickerHost["clock"]>, stopped: () => boolean): () => void {
  let timeout: unknown = null;
  let interval: unknown = null;
  const sinceMark = () => ((clock.now() % intervalMs) + intervalMs) % intervalMs;
  // Past the mark (the instant has passed on the clock) and not by more than the drift allowed.
  const onStep = () => sinceMark() <= ALIGNED_TICK_LATE_MS + ALIGNED_TICK_DRIFT_MS;
  const clearRepeat = () => {
    if (interval !== null) clock.clearInterval(interval);
    interval = null;
  };
  const aim = () => {
    clearRepeat();
    timeout = clock.setTimeout(first, intervalMs - sinceMark() + ALIGNED_TICK_LATE_MS);
  };
  const repeat = () => {
    if (stopped()) return;
    tick();
    // A tick may stop the ticker.
    if (!stopped() && !onStep()) aim();
  };
  const first = () => {
    timeout = null;
    if (stopped()) return;
    tick();
    if (stopped()) return;
    if (onStep()) interval = clock.setInterval(repeat, intervalMs);
    else aim();
  };
  aim();
  return () => {
    if (timeout !== null) clock.clearTimeout(timeout);
    timeout = null;
    clearRepeat();
  };
}
