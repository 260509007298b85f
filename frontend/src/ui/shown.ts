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

// The clock of the texts that show time: one timer for the whole page, running only while
// something on screen shows time and the page is shown. On marks, it ticks just after each whole
// multiple of its period on the device clock (scheduled instants are whole minutes, so a text
// judged by the minute changes as its minute begins), aiming again at every tick.
class ShownClock {
  private readonly listeners = new Set<(now: number) => void>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private stopShown: (() => void) | null = null;

  constructor(
    private readonly everyMs: number,
    private readonly onMarks = false,
  ) {}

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
      this.arm();
      // Shown again after a while: the texts catch up at once.
      if (shownAgain) this.tick();
    } else if (!wanted && this.timer !== null) {
      if (this.onMarks) clearTimeout(this.timer);
      else clearInterval(this.timer);
      this.timer = null;
    }
  }

  private arm(): void {
    if (!this.onMarks) {
      this.timer = setInterval(() => this.tick(), this.everyMs);
      return;
    }
    // A timer that fires a little early ticks again just after the mark.
    const wait = this.everyMs - (Date.now() % this.everyMs) + MARK_LATE_MS;
    this.timer = setTimeout(() => {
      this.timer = null;
      // Armed before the listeners run, so one that leaves stops the next tick.
      this.arm();
      this.tick();
    }, wait);
  }

  private tick(): void {
    const now = Date.now();
    for (const listener of this.listeners) listener(now);
  }
}

// How far after its mark a tick on marks is asked for, so the mark has passed when it runs.
const MARK_LATE_MS = 25;

export const secondClock = new ShownClock(1_000);
const minuteClock = new ShownClock(60_000, true);

function useClock(clock: ShownClock): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => clock.subscribe(setNow), [clock]);
  return now;
}

// The device time, moving every second while shown: for the texts that show a time or a countdown.
export function useSecondNow(): number {
  return useClock(secondClock);
}

// The device time of each render, for what depends on time only coarsely (a window that opened, a
// quote that aged), so the whole view need not render every second: while shown and `follows`
// holds, the view also renders as each minute begins. A view that nothing shown in it can change
// with the minute passes false and renders only when its inputs change; it follows the minute
// again from the render in which `follows` turns true, with that render's time.
export function useMinuteNow(follows = true): number {
  const [, setTicked] = useState(0);
  useEffect(() => (follows ? minuteClock.subscribe(setTicked) : undefined), [follows]);
  return Date.now();
}
