// @vitest-environment happy-dom
// A hidden window renders nothing: views take no change while hidden and read the latest state
// once shown; the texts that show time tick every second only while shown.
import { afterEach, describe, expect, it, vi } from "vitest";
import { act } from "preact/test-utils";
import { TimeText, useWhileShown } from "../../src/ui";
import { mount, type Mounted } from "./dom";

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
  setShown(true);
  vi.useRealTimers();
});

function setShown(shown: boolean): void {
  Object.defineProperty(document, "visibilityState", { value: shown ? "visible" : "hidden", configurable: true });
  act(() => void document.dispatchEvent(new Event("visibilitychange")));
}

// A source of values with listeners, as the page store is.
class Source {
  value = 0;
  private readonly listeners = new Set<() => void>();
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
  set(value: number): void {
    this.value = value;
    act(() => this.listeners.forEach((listener) => listener()));
  }
}

describe("a hidden page", () => {
  it("renders no change while hidden and shows the latest value once shown again", () => {
    const source = new Source();
    let renders = 0;
    function View() {
      const value = useWhileShown(() => source.value, (changed) => source.subscribe(changed), [source]);
      renders += 1;
      return <span class="value">{value}</span>;
    }
    mounted = mount(<View />);
    source.set(1);
    expect(mounted.$(".value").textContent).toBe("1");
    const shownRenders = renders;
    setShown(false);
    source.set(2);
    source.set(3);
    expect(renders).toBe(shownRenders);
    expect(mounted.$(".value").textContent).toBe("1");
    setShown(true);
    expect(mounted.$(".value").textContent).toBe("3");
    source.set(4);
    expect(mounted.$(".value").textContent).toBe("4");
  });

  it("ticks the time texts every second while shown, not at all while hidden, and stops the clock when none is left", () => {
    vi.useFakeTimers({ now: Date.parse("2026-03-20T14:00:00.000Z") });
    let renders = 0;
    const at = (now: number) => {
      renders += 1;
      return new Date(now).toISOString().slice(11, 19);
    };
    mounted = mount(<TimeText now={Date.parse("2026-03-20T13:59:00.000Z")} offsetMs={1_000} render={at} />);
    // The view's own time until the clock's first second.
    expect(mounted.text()).toBe("13:59:00");
    act(() => void vi.advanceTimersByTime(1_000));
    expect(mounted.text()).toBe("14:00:02");
    act(() => void vi.advanceTimersByTime(2_000));
    expect(mounted.text()).toBe("14:00:04");
    setShown(false);
    const hiddenRenders = renders;
    act(() => void vi.advanceTimersByTime(30_000));
    expect(renders).toBe(hiddenRenders);
    expect(vi.getTimerCount()).toBe(0);
    // Shown again, the text catches up at once.
    setShown(true);
    expect(mounted.text()).toBe("14:00:34");
    mounted.unmount();
    mounted = null;
    expect(vi.getTimerCount()).toBe(0);
  });
});
