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
  };
}

// How far after the mark an aligned tick is asked for, so the instant has passed on the clock
// that judges it even when a timer fires a little early.
export const ALIGNED_TICK_LATE_MS = 25;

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

// One timeout at a time, each aimed just past the next mark of the clock as it reads now, so a
// late timer or a moved clock does not carry over into the ticks after it.
function startAligned(intervalMs: number, tick: () => void, clock: NonNullable<TickerHost["clock"]>, stopped: () => boolean): () => void {
  let handle: unknown = null;
  const next = () => {
    const sinceMark = ((clock.now() % intervalMs) + intervalMs) % intervalMs;
    handle = clock.setTimeout(() => {
      handle = null;
      if (stopped()) return;
      tick();
      // A tick may stop the ticker.
      if (!stopped()) next();
    }, intervalMs - sinceMark + ALIGNED_TICK_LATE_MS);
  };
  next();
  return () => {
    if (handle !== null) clock.clearTimeout(handle);
    handle = null;
  };
}
