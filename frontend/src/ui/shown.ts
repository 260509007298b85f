// Whether anyone can see the page, and the hooks that keep a hidden page from rendering: the
// window closed to the menu bar must cost no more than its timers and their work.
import { useEffect, useState } from "preact/hooks";

// Without a document (unit tests of pure code) the page counts as shown.
export function isShown(): boolean {
  return typeof document === "undefined" || document.visibilityState !== "hidden";
}

export function onShownChange(listener: (shown: boolean) => void): () => void {
  if (typeof document === "undefined") return () => {};
  const handler = () => listener(isShown());
  document.addEventListener("visibilitychange", handler);
  return () => document.removeEventListener("visibilitychange", handler);
}

// A value kept current from its source while the page is shown; changes made while it is hidden
// are taken up at once when it is shown again.
export function useWhileShown<T>(read: () => T, subscribe: (changed: () => void) => () => void, deps: readonly unknown[]): T {
  const [value, setValue] = useState(read);
  useEffect(() => {
    let stale = false;
    const take = () => {
      stale = false;
      setValue(read);
    };
    take();
    const stopSource = subscribe(() => {
      if (isShown()) take();
      else stale = true;
    });
    const stopShown = onShownChange((shown) => {
      if (shown && stale) take();
    });
    return () => {
      stopSource();
      stopShown();
    };
  }, deps);
  return value;
}

// The clock of the texts that show time: one interval for the whole page, running only while
// something on screen shows time and the page is shown.
class ShownClock {
  private readonly listeners = new Set<(now: number) => void>();
  private timer: ReturnType<typeof setInterval> | null = null;
  private stopShown: (() => void) | null = null;

  constructor(private readonly everyMs: number) {}

  subscribe(listener: (now: number) => void): () => void {
    this.listeners.add(listener);
    if (this.listeners.size === 1) {
      this.stopShown = onShownChange(() => this.run(true));
      this.run(false);
    }
    return () => {
      this.listeners.delete(listener);
      if (this.listeners.size > 0) return;
      this.stopShown?.();
      this.stopShown = null;
      this.run(false);
    };
  }

  private run(shownAgain: boolean): void {
    const wanted = this.listeners.size > 0 && isShown();
    if (wanted && this.timer === null) {
      this.timer = setInterval(() => this.tick(), this.everyMs);
      // Shown again after a while: the texts catch up at once.
      if (shownAgain) this.tick();
    } else if (!wanted && this.timer !== null) {
      clearInterval(this.timer);
      this.timer = null;
    }
  }

  private tick(): void {
    const now = Date.now();
    for (const listener of this.listeners) listener(now);
  }
}

export const secondClock = new ShownClock(1_000);
const minuteClock = new ShownClock(60_000);

function useClock(clock: ShownClock): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => clock.subscribe(setNow), [clock]);
  return now;
}

// The device time, moving every second while shown: for the texts that show a time or a countdown.
export function useSecondNow(): number {
  return useClock(secondClock);
}

// The device time, moving every minute while shown: for what depends on time only coarsely (a
// window that opened, a quote that aged), so the whole view need not render every second.
export function useMinuteNow(): number {
  return useClock(minuteClock);
}
