// The scheduler's heartbeat: the page's own interval plus every native schedule tick.

export interface TickerHost {
  // Listens to "vrl://native-schedule-tick" (the payload is ignored); returns the unlisten
  // function. Outside the desktop shell there are no native ticks.
  listenNativeTick(handler: () => void): (() => void) | Promise<() => void>;
  setInterval(handler: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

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
  const handle = host.setInterval(tick, intervalMs);
  tick();
  return () => {
    stopped = true;
    host.clearInterval(handle);
    unlisten?.();
    unlisten = null;
  };
}
