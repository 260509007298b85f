// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from "vitest";
import { act } from "preact/test-utils";
import { holdingValue } from "../../src/views/workspace/logic";
import { NextRunPanel, nextRunPreview } from "../../src/views/workspace/next_run";
import { Workspace } from "../../src/views/workspace/workspace";
import { ADOPTED, SNAPSHOT, fixtureModel, recordingActions, signal } from "./fixture";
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

describe("the next run's panel", () => {
  it("gives the next run's time, its strategies and the orders estimated from the latest verified signal", () => {
    const model = fixtureModel("en", { gates: [] });
    const preview = nextRunPreview(model)!;
    // 09:30 New York: US Momentum Rotation runs at 10:05 today.
    expect(preview.at).toBe("2026-12-16T15:05:00.000Z");
    expect(preview.allocations.map((a) => a.strategyId)).toEqual(["us-momentum"]);
    // The run plans the whole account: the other strategies' adopted targets come along.
    expect(preview.orders.map((o) => [o.side, o.symbol])).toEqual([
      ["buy", "QQQ"],
      ["buy", "SCHD"],
      ["buy", "SPY"],
      ["buy", "VIG"],
    ]);
    mounted = mount(<NextRunPanel model={model} fundsVisible />);
    const text = mounted.$(".next-run").textContent!;
    expect(text).toContain("Dec 16, 10:05 ET · in 35m");
    expect(text).toContain("US Momentum Rotation");
    expect(text).toMatch(/Buy \d+ QQQ\$[\d,]+/);
  });

  it("counts down every second while shown, on the service's clock, and not at all while hidden", () => {
    const model = fixtureModel("en", { gates: [] });
    // The device runs 2 s behind the service: the countdown adds the offset to the device time.
    vi.useFakeTimers({ now: model.now - 2_000 });
    mounted = mount(<NextRunPanel model={{ ...model, clockOffsetMs: 2_000 }} />);
    const when = () => mounted!.$(".next-run-when").textContent;
    expect(when()).toBe("Dec 16, 10:05 ET · in 35m");
    act(() => void vi.advanceTimersByTime(1_000));
    expect(when()).toBe("Dec 16, 10:05 ET · in 34m 59s");
    act(() => void vi.advanceTimersByTime(2_000));
    expect(when()).toBe("Dec 16, 10:05 ET · in 34m 57s");
    setShown(false);
    act(() => void vi.advanceTimersByTime(10_000));
    expect(when()).toBe("Dec 16, 10:05 ET · in 34m 57s");
    expect(vi.getTimerCount()).toBe(0);
    setShown(true);
    expect(when()).toBe("Dec 16, 10:05 ET · in 34m 47s");
  });

  it("follows a refreshed latest signal at once, and hides its amounts with the funds", () => {
    const withTlt = { ...SNAPSHOT, quotes: [...SNAPSHOT.quotes, { ...SNAPSHOT.quotes[0]!, symbol: "TLT", price: 88, last: 88 }] };
    const latest = signal("us-momentum", [["TLT", 0.5]], 0.5, { allowedInstruments: ["TLT", "QQQ", "SPY"] });
    const refreshed = fixtureModel("en", { gates: [], snapshot: withTlt, latestSignals: { "us-momentum": latest } });
    const preview = nextRunPreview(refreshed)!;
    expect(preview.orders.some((o) => o.symbol === "TLT" && o.side === "buy")).toBe(true);
    expect(preview.orders.some((o) => o.symbol === "QQQ" && o.side === "sell")).toBe(true);
    mounted = mount(<NextRunPanel model={refreshed} />);
    expect(mounted.$(".next-run").textContent).not.toMatch(/\$\d/);
  });

  it("says why there are no orders, never that the account is at its target while disconnected, and when the run will not go", () => {
    const down = fixtureModel("en", { connected: { ibkr: false, longbridge: false }, snapshot: null, gates: [] });
    mounted = mount(<NextRunPanel model={down} />);
    const text = mounted.$(".next-run").textContent!;
    expect(mounted.$(".next-run").dataset.nextRun).toBe("none");
    expect(text).toContain("No account snapshot: IBKR is disconnected");
    expect(text).not.toMatch(/at its target/);
    expect(text).toContain("As things stand it will not go: US Momentum Rotation will not run: IBKR is disconnected");
    mounted.unmount();
    const waiting = fixtureModel("zh-CN", { gates: [], adoptedSignals: {}, latestSignals: {} });
    mounted = mount(<NextRunPanel model={waiting} />);
    expect(mounted.$(".next-run").textContent).toContain("等待");
  });

  it("names every target its estimate leaves out, and why, in both languages", () => {
    // Just after a deploy: QQQ has no quote yet, so only SPY is estimated; the run buys both.
    const noQqq = { ...SNAPSHOT, positions: [], quotes: SNAPSHOT.quotes.filter((q) => q.symbol !== "QQQ") };
    const rows: Array<["en" | "zh-CN", RegExp, string]> = [
      ["en", /Buy \d+ SPY/, "Not in the estimate: QQQ: no quote yet"],
      ["zh-CN", /买入 \d+ SPY/, "预计订单未包含：QQQ：尚无行情"],
    ];
    for (const [locale, order, leftOut] of rows) {
      const model = fixtureModel(locale, { gates: [], snapshot: noQqq });
      const preview = nextRunPreview(model)!;
      expect(preview.orders.map((o) => o.symbol), locale).not.toContain("QQQ");
      mounted = mount(<NextRunPanel model={model} fundsVisible />);
      expect(mounted.$(".next-run").textContent, locale).toMatch(order);
      expect(mounted.$(".next-run [data-left-out]").textContent, locale).toBe(leftOut);
      mounted.unmount();
      // The orders tab's group says the same.
      mounted = mount(<Workspace model={model} actions={recordingActions()} initialTab="orders" />);
      expect(mounted.$$(".order-group [data-left-out]").map((p) => p.textContent), locale).toContain(leftOut);
      mounted.unmount();
      mounted = null;
    }
    // Every quote there: nothing is left out and nothing is said.
    mounted = mount(<NextRunPanel model={fixtureModel("en", { gates: [] })} fundsVisible />);
    expect(mounted.$$(".next-run [data-left-out]")).toHaveLength(0);
  });

  it("is part of the workspace above the strategy card", () => {
    mounted = mount(<Workspace model={fixtureModel("en", { gates: [] })} actions={recordingActions()} />);
    expect(mounted.$('[data-part="strategy-stage"] [data-part="next-run"]').dataset.nextRun).toBe("orders");
  });
});

describe("the holdings", () => {
  it("value a held symbol whenever a price of it is known", () => {
    const closed = { ...SNAPSHOT, marketClock: { ...SNAPSHOT.marketClock, isOpen: false, session: "closed" as const } };
    const rows: Array<[string, Parameters<typeof holdingValue>[1], number | null]> = [
      ["live quote", SNAPSHOT, 100 * 520.5],
      ["closed: last price", closed, 100 * 520.5],
      ["quote symbol in another case", { ...closed, quotes: [{ ...SNAPSHOT.quotes[0]!, symbol: "qqq" }] }, 100 * 520.5],
      ["only bid and ask", { ...closed, quotes: [{ ...SNAPSHOT.quotes[0]!, price: 0, last: null, bid: 520, ask: 521 }] }, 100 * 520.5],
      ["no price at all", { ...closed, quotes: [] }, null],
    ];
    for (const [name, snapshot, value] of rows) {
      const v = holdingValue(SNAPSHOT.positions[0]!, snapshot);
      expect(v.kind === "none" ? null : v.value, name).toBe(value);
    }
  });

  it("never call a symbol of the strategy's targets outside its universe", () => {
    // QQQ is a target of the adopted signal but missing from its allowlist.
    const adopted = { ...ADOPTED, "us-momentum": { ...ADOPTED["us-momentum"]!, allowedInstruments: ["SPY"] } };
    mounted = mount(<Workspace model={fixtureModel("en", { adoptedSignals: adopted })} actions={recordingActions()} initialTab="holdings" initialFundsVisible />);
    const row = mounted.$$('[data-table="holdings"] tbody tr').find((tr) => tr.textContent!.startsWith("QQQ"))!;
    expect(row.textContent).not.toContain("Outside");
    const tsla = mounted.$$('[data-table="holdings"] tbody tr').find((tr) => tr.textContent!.startsWith("TSLA"))!;
    expect(tsla.textContent).toContain("$4,210");
  });
});
