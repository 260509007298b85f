// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import type { Gate } from "../../src/domain/gates/gates";
import { OperationsPanel, type OperationsTab } from "../../src/views/workspace/operations";
import { Workspace } from "../../src/views/workspace/workspace";
import { workspaceText } from "../../src/i18n";
import type { WorkspaceModel } from "../../src/views/workspace/model";
import { fixtureModel, GATES, INTENTS, SNAPSHOT, recordingActions } from "./fixture";
import { buttonByText, mount, type Mounted } from "./dom";

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

function panel(tab: OperationsTab, change: Partial<WorkspaceModel> = {}, locale: "en" | "zh-CN" = "en", fundsVisible = true) {
  const actions = recordingActions();
  mounted = mount(<OperationsPanel model={fixtureModel(locale, change)} actions={actions} tab={tab} fundsVisible={fundsVisible} />);
  return { m: mounted, actions };
}

const rows = (m: Mounted, table: string) => m.$$(`table[data-table="${table}"] tbody tr`).map((tr) => [...tr.querySelectorAll("td")].map((td) => td.textContent));

const WHOLE_DOLLARS = /\$\d[\d,]*(?!\.\d|[\d,])/;
const PRICES = /\$\d[\d,]*\.\d\d/;
const ANY_DOLLARS = /\$\d/;

describe("the operations panel", () => {
  it.each(["orders", "history", "risk", "holdings"] as const)("with the funds hidden, the %s tab writes no dollar figure, amount or price", (tab) => {
    const cashGate: Gate = { id: "cash", label: "Cash-only funding", status: "fail", detail: "Buys $10,000 exceed cash plus expected sell proceeds $7,000" };
    const { m } = panel(tab, { gates: [...GATES, cashGate] }, "en", false);
    if (tab === "history") m.click(".batch-head");
    expect(m.text()).not.toMatch(ANY_DOLLARS);
    expect(m.text()).toContain("••••");
    mounted!.unmount();
    // Shown, the same tab writes them.
    const open = panel(tab, { gates: [...GATES, cashGate] }, "en", true);
    if (tab === "history") open.m.click(".batch-head");
    expect(open.m.text()).toMatch(WHOLE_DOLLARS);
    if (tab !== "risk") expect(open.m.text()).toMatch(PRICES);
  });

  it("counts strategies, batches, attention gates and positions on its tabs", () => {
    const { m } = panel("orders");
    expect(m.$$(".ops-tabs .segment").map((b) => b.textContent)).toEqual(["Order preview3", "Order history2", "Preflight checks2", "Holdings4"]);
  });

  it("orders: one group per session and time, in session then time order, each planned on the account the groups before it leave", () => {
    const { m } = panel("orders");
    expect(m.$$(".order-group").map((g) => g.dataset.group)).toEqual(["regular|10:05", "regular|11:30", "regular|15:55"]);
    const [first, second] = m.$$(".order-group");
    expect(first!.querySelector(".group-summary")!.textContent).toBe("1 strategy · 4 estimated net orders · $58,376 · 7 child orders · 30s");
    expect(first!.querySelector(".group-line")!.textContent).toBe("Tradable today · Starts at Dec 16, 10:05 ET in 35m");
    // The second group finds the first group's buys already held.
    // Its one strategy is paused and never had a signal: it has no target the account could be at.
    expect(second!.querySelector(".group-summary")!.textContent).toBe("1 strategy · Waiting for signal");
    const qqq = [...second!.querySelectorAll("tbody tr")].find((tr) => tr.textContent!.startsWith("QQQ"))!;
    expect(qqq.textContent).toContain("112 · $58,296");
    // That holding is a projection, and says so; the first group's is the account's own.
    expect(first!.querySelector("thead")!.textContent).toContain("Current holding");
    expect(first!.querySelector('[data-note="projection"]')).toBeNull();
    expect(second!.querySelector("thead")!.textContent).toContain("Projected holding");
    expect(second!.querySelector("thead")!.textContent).not.toContain("Current holding");
    expect(second!.querySelector('[data-note="projection"]')!.textContent).toContain("It is not the account's current position.");
  });

  it("orders: counts carry their units and plurals in both languages", () => {
    const en = panel("orders");
    expect(en.m.$$(".gs-targets li")[0]!.textContent).toBe("QQQ60.0%$58,800112 shares");
    mounted!.unmount();
    const zh = panel("orders", {}, "zh-CN");
    expect(zh.m.$$(".gs-targets li")[0]!.textContent).toBe("QQQ60.0%$58,800112 股");
    expect(zh.m.$$(".group-summary")[0]!.textContent).toContain("7 笔子订单");
    expect(zh.m.text()).not.toContain("数量 ·");
    expect(zh.m.text()).not.toMatch(/\d 数量/);
  });

  it("orders: quote ages, a stale quote and the trade explanations", () => {
    const { m } = panel("orders");
    const first = rows(m, "plan-rows").slice(0, 4);
    expect(first.map((r) => r[0])).toEqual(["QQQ", "SCHD", "SPY", "VIG"]);
    expect(first[0]![1]).toContain("Reference $520.50 · Dec 16, 09:29 ET");
    expect(first[2]![1]).toContain("Stale quote · last $601.20 · Dec 16, 09:20 ET");
    expect(first[0]![3]).toBe("QQQ · buy 12$6,246 · Limit $522.06");
    // The second group: SPY is a fraction of a share off its target, the others inside the drift.
    const second = rows(m, "plan-rows").slice(4, 8);
    expect(second[2]![3]).toBe("SPY · No changeDifference is under one share; the fractional tail is excluded from automatic orders");
    expect(second[0]![3]).toBe("QQQ · No changeDifference 0 shares · below the 1% drift threshold");
  });

  it("orders: a blocked group previews its trades as not submitted and shows its outcome without the status word", () => {
    const { m } = panel("orders", {
      now: Date.parse("2026-12-16T15:06:00Z"),
      outcomes: [
        {
          id: "o1",
          brokerType: "ibkr",
          boundaryIds: ["us-momentum@2026-12-16T15:05:00.000Z"],
          strategyIds: ["us-momentum"],
          status: "blocked",
          recordedAt: "2026-12-16T15:05:10Z",
          message: "Not executed: Broker connection failed",
          gateIds: ["broker"],
        },
      ],
    });
    const first = m.$$(".order-group")[0]!;
    expect(first.querySelector(".group-line")!.textContent).toBe("Not executed · Dec 16, 10:05 ET");
    expect(first.querySelector(".group-summary")!.textContent).toContain("4 unsubmitted previews");
    expect(first.querySelector(".group-outcome")!.textContent).toBe("Not executed · Broker connection failed");
    expect(first.querySelector("tbody tr")!.textContent).toContain("Not submitted · QQQ · buy 12");
  });

  it("orders: a run a gate ended is shown as not executed, only the scheduler's passed instant as a missed window", () => {
    const now = Date.parse("2026-12-16T15:06:00Z");
    const outcome = (gateIds: string[], message: string) => ({
      id: "o1",
      brokerType: "ibkr" as const,
      boundaryIds: ["us-momentum@2026-12-16T15:05:00.000Z"],
      strategyIds: ["us-momentum"],
      status: "skipped" as const,
      recordedAt: "2026-12-16T15:05:10Z",
      message,
      gateIds,
    });
    const gated = panel("orders", { now, outcomes: [outcome(["signal"], "Not executed: other strategies have no adopted target (beta)")] });
    expect(gated.m.$$(".group-outcome")[0]!.textContent).toBe("Not executed · other strategies have no adopted target (beta)");
    expect(gated.m.text()).not.toContain("Execution window missed");
    mounted!.unmount();
    const missed = panel("orders", { now, outcomes: [outcome(["schedule"], "Scheduled instant passed")] });
    expect(missed.m.$$(".group-outcome")[0]!.textContent).toContain("Execution window missed");
  });

  it("orders: without a fresh account snapshot no group says the account is at its target; it says what is missing", () => {
    const cases: Array<[Partial<WorkspaceModel>, string]> = [
      [{ connected: { ibkr: false, longbridge: false }, snapshot: null }, "No account snapshot: IBKR is disconnected"],
      [{ snapshot: null }, "Waiting for the IBKR account snapshot"],
      [{ now: Date.parse("2026-12-16T15:00:00Z") }, "Account snapshot of Dec 16, 09:29 ET is out of date"],
    ];
    for (const [change, said] of cases) {
      const { m } = panel("orders", change);
      expect(m.text(), said).not.toContain("The account is at its target.");
      expect(m.text(), said).toContain(said);
      mounted!.unmount();
      mounted = null;
    }
    // Disconnected, no strategy capital of $0 is claimed either.
    const { m } = panel("orders", { connected: { ibkr: false, longbridge: false }, snapshot: null });
    expect(m.$$(".gs-capital").map((c) => c.textContent)).toEqual(["Strategy capital --", "Strategy capital --", "Strategy capital --"]);
  });

  it("history: batches of the account with counts, status words and the reconciled result", () => {
    const { m } = panel("history");
    const heads = m.$$(".batch-head").map((b) => b.textContent);
    expect(heads).toEqual(["Dec 15, 10:05 ETUS Momentum Rotation2 / 2reconciled", "Dec 14, 15:55 ETDividend Core · US Momentum Rotation1 / 2stopped part-way · 1/2 filled"]);
    // Its first child filled and the run ended there: stopped part-way, with what it filled.
    expect(m.$("[data-stopped-detail]").textContent).toMatch(/^Stopped part-way: 1 of 2 orders filled \(\w+ \d+ [A-Z]+\); the later orders were never sent\./);
    m.click(m.$$(".batch-head")[0]!);
    expect(m.$('[data-notice="result-partial"]').textContent).toBe(
      "Partial fill confirmedIBKR confirmed 24/30 shares filled. The remaining delta has no open order and will be recalculated next time.",
    );
    // A reconciled child still "submitted" with a short fill reads as cancelled.
    expect(rows(m, "children").map((r) => [r[1], r[10]])).toEqual([
      ["SPY", "Cancelled"],
      ["QQQ", "Filled"],
    ]);
    // The broker's own side and status words read as the page's.
    expect(rows(m, "external-orders")).toEqual([["9001", "TSLA", "sell", "5", "$430.00", "Submitted"]]);
    mounted!.unmount();
    expect(rows(panel("history", {}, "zh-CN").m, "external-orders")).toEqual([["9001", "TSLA", "卖出", "5", "$430.00", "已提交"]]);
  });

  it("history: a Longbridge account's batches, notes, results and columns name Longbridge, never IBKR", () => {
    const hash = "longbridge_" + "ab".repeat(32);
    const snapshot = { ...SNAPSHOT, brokerType: "longbridge" as const, localAccountHash: hash, accountAlias: "Longbridge ·••7788", dayTradesRemaining: "Unknown" };
    const intents = INTENTS.map((i) => ({ ...i, brokerType: "longbridge" as const, localAccountHash: hash }));
    for (const locale of ["en", "zh-CN"] as const) {
      const { m } = panel("history", { broker: "longbridge", connected: { ibkr: false, longbridge: true }, snapshot, intents }, locale);
      for (const head of m.$$(".batch-head")) m.click(head);
      const text = m.text();
      expect(text, locale).not.toContain("IBKR");
      expect(text, locale).toContain("Longbridge ID");
      expect(text, locale).toContain(locale === "en" ? "Longbridge confirmed" : "Longbridge 已确认");
      mounted!.unmount();
      // The rail: a broker that gives no day-trade count shows "--", as a missing value does.
      mounted = mount(<Workspace model={fixtureModel(locale, { broker: "longbridge", connected: { ibkr: false, longbridge: true }, snapshot, intents })} actions={recordingActions()} />);
      const pdt = mounted.$$('[data-part="account-rail"] .fact').find((f) => f.querySelector("dt")!.textContent === workspaceText[locale].pdt)!;
      expect(pdt.querySelector("dd")!.textContent, locale).toBe("--");
      mounted.unmount();
      mounted = null;
    }
  });

  it("history: a child never sent in a finished batch reads as not submitted", () => {
    const { m } = panel("history", {}, "zh-CN");
    m.click(m.$$(".batch-head")[1]!);
    expect(rows(m, "children").map((r) => [r[1], r[5], r[10]])).toEqual([
      ["SCHD", "MKT", "已成交"],
      ["VIG", "LMT", "未提交"],
    ]);
    expect(m.text()).toContain("前序子单未成交或执行已中止，后续子单从未发送到 IBKR。");
  });

  it("history: a child settled with its outcome unknown reads so, with its order id, the result tells to check the broker, in both languages", () => {
    const first = INTENTS[0]!;
    const unknown = {
      ...first,
      children: [
        { ...first.children[0]!, status: "unknown" as const, brokerOrderId: 4711, filledQuantity: 0, message: "IBKR gave no evidence of this order before its trading day ended; its outcome is unknown: check IBKR" },
        ...first.children.slice(1),
      ],
    };
    for (const [locale, status, title, tone] of [
      ["en", "Unknown: check the broker", "Outcome unknown: check the broker", "warn"],
      ["zh-CN", "未知：请核对券商", "结果未知：请核对券商", "warn"],
    ] as const) {
      const { m } = panel("history", { intents: [unknown, ...INTENTS.slice(1)] }, locale);
      m.click(m.$$(".batch-head")[0]!);
      expect(rows(m, "children").map((r) => [r[1], r[10], r[11]]), locale).toEqual([
        ["SPY", status, "4711"],
        ["QQQ", locale === "en" ? "Filled" : "已成交", String(first.children[1]!.brokerOrderId ?? "--")],
      ]);
      const notice = m.$('[data-notice="result-unknown"]');
      expect(notice.textContent, locale).toContain(title);
      expect(notice.textContent, locale).toContain("IBKR");
      // Not the green of a batch that is known to have ended well.
      expect(m.$(".batch-head .status").className, locale).toContain(`status-${tone}`);
      mounted!.unmount();
      mounted = null;
    }
  });

  it("history: nothing of another account, and the empty note when none is left", () => {
    const other = INTENTS.map((i) => ({ ...i, localAccountHash: "ibkr_ffffffffffffffffffffffff" }));
    const { m } = panel("history", { intents: other });
    expect(m.$$(".batch")).toEqual([]);
    expect(m.text()).toContain("No orders yet.");
  });

  it("risk: attention, automatic and passed gates; allocation and broker gates open their settings", () => {
    const { m, actions } = panel("risk");
    const ids = (selector: string) => m.$$(`${selector} [data-gate]`).map((g) => g.dataset.gate);
    const lists = m.$$(".gate-list");
    expect([...lists[0]!.querySelectorAll("[data-gate]")].map((g) => (g as HTMLElement).dataset.gate)).toEqual(["broker", "allocation"]);
    expect([...lists[1]!.querySelectorAll("[data-gate]")].map((g) => (g as HTMLElement).dataset.gate)).toEqual(["quotes", "cash"]);
    expect(ids(".risk")).not.toContain("auth");
    m.click(buttonByText(m, "IBKR Gateway is not connected"));
    m.click(buttonByText(m, "US Momentum Rotation allocation 40% exceeds the 30% limit"));
    expect(actions.calls).toEqual([["openBrokerSettings"], ["openRiskSettings"]]);
    m.click(".collapse-head");
    expect(ids(".risk")).toContain("auth");
  });

  it("risk: in Chinese the gates read as the local risk view shows them, labels and details both", () => {
    const { m } = panel("risk", {}, "zh-CN");
    const shown = m.$$(".gate").map((g) => [g.dataset.gate, g.textContent]);
    expect(shown).toContainEqual(["broker", "券商连接券商账户快照不可用"]);
    expect(shown).toContainEqual(["allocation", "资金比例限制总仓位或单策略仓位超过本地上限"]);
    expect(shown).toContainEqual(["quotes", "下单价格真正提交前会自动刷新最新价格并重新计算订单"]);
    expect(m.text()).not.toMatch(/Broker connection|Fresh quotes|Cash-only funding/);
  });

  it("risk: a failing signal gate with refresh issues names the strategies and their messages", () => {
    const gates: Gate[] = [{ id: "signal", label: "Strategy signal status", status: "fail", detail: "Strategy states resolved 1/2" }];
    const { m } = panel("risk", { gates, signalIssues: { "dividend-core": { status: 503, message: "upstream unavailable" } } });
    expect(m.$('[data-gate="signal"]').textContent).toContain(
      "Signal refresh failed: Dividend Core: upstream unavailable (HTTP 503). The app retries before the scheduled time; if it still fails, the run is skipped without a catch-up order.",
    );
  });

  it("risk: with no attention gate it says the setup is ready", () => {
    const onlyAutomatic: Gate[] = GATES.filter((g) => g.id !== "broker" && g.id !== "allocation");
    const { m } = panel("risk", { gates: onlyAutomatic });
    expect(m.$('[data-notice="setup-ready"]').textContent).toContain("Setup complete");
    expect(m.$$(".ops-tabs .segment")[2]!.textContent).toBe("Preflight checks");
  });

  it("risk: with no attention gate but a next run that will not go, it names that run instead of a green ready", () => {
    const onlyAutomatic: Gate[] = GATES.filter((g) => g.id !== "broker" && g.id !== "allocation");
    const { m } = panel("risk", { gates: onlyAutomatic, connected: { ibkr: false, longbridge: false }, snapshot: null });
    expect(m.root.querySelector('[data-notice="setup-ready"]')).toBeNull();
    expect(m.$('[data-notice="runs-held"]').textContent).toContain("US Momentum Rotation will not run: IBKR is disconnected. Reconnect IBKR.");
  });

  it("holdings: value by live quote in an open session, else the broker's valuation, and the scope of each symbol", () => {
    const { m, actions } = panel("holdings");
    expect(rows(m, "holdings").map((r) => [r[0], r[3], r[4], r[5]])).toEqual([
      ["QQQ", "$52,050", "20.8%", "ManagedCombined target 112 · buy 12"],
      ["SPY", "$24,048", "9.6%", "ManagedCombined target 48 · buy 8"],
      ["SCHD", "$14,050", "5.6%", "ManagedCombined target 1,089 · buy 589"],
      ["TSLA", "$4,210Latest IBKR valuation · Dec 15, 16:00 ET", "1.7%", "Outside strategy universe"],
    ]);
    m.click(buttonByText(m, "Refresh"));
    expect(actions.calls).toEqual([["refreshAccount"]]);
  });

  it("holdings: in a closed market the last quote values a position the broker did not value", () => {
    const model = fixtureModel("en");
    const closed = { ...model.snapshot!, marketClock: { ...model.snapshot!.marketClock, isOpen: false, session: "closed" as const } };
    const { m } = panel("holdings", { snapshot: closed, connected: { ibkr: false, longbridge: false } });
    expect(rows(m, "holdings")[0]!.slice(0, 4)).toEqual(["QQQ", "100", "$498.20", "$52,050Latest quote valuation · Dec 16, 09:29 ET"]);
    expect((buttonByText(m, "Refresh") as HTMLButtonElement).disabled).toBe(true);
  });

  it("the quote banner: recovering in an open session, closed-market text otherwise; its button refreshes the account", () => {
    const { m, actions } = panel("orders", { quoteRecovery: { degraded: true, nextRetrySeconds: 30 } });
    expect(m.$('[data-notice="quote-recovering"]').textContent).toContain("Quotes unavailable");
    expect(m.text()).toContain("Next retry in 30 s");
    m.click(buttonByText(m, "Retry now"));
    expect(actions.calls).toEqual([["refreshAccount"]]);
    mounted!.unmount();
    const model = fixtureModel("zh-CN");
    const closed = { ...model.snapshot!, marketClock: { ...model.snapshot!.marketClock, isOpen: false, session: "closed" as const } };
    const second = panel("orders", { snapshot: closed, quoteRecovery: { degraded: false, nextRetrySeconds: 60 } }, "zh-CN");
    expect(second.m.$('[data-notice="market-closed"]').textContent).toContain("美股休市中");
  });
});
