// @vitest-environment happy-dom
// The workspace before an instant whose signal lapsed, during a run, just after it, after a
// refusal that settled its instant, and while the other broker waits, in both languages.
import { afterEach, describe, expect, it } from "vitest";
import type { Locale } from "../../src/i18n";
import { Workspace } from "../../src/views/workspace/workspace";
import { fixtureModel, recordingActions } from "./fixture";
import { mount, type Mounted } from "./dom";
import { MOMENTS } from "./moments";

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

function at(moment: keyof typeof MOMENTS, locale: Locale, change: Parameters<typeof fixtureModel>[1] = {}) {
  mounted?.unmount();
  mounted = mount(<Workspace model={fixtureModel(locale, { ...MOMENTS[moment]!(locale), ...change })} actions={recordingActions()} />);
  const m = mounted;
  return {
    m,
    get line() {
      return m.$(".strategy-card .health-line");
    },
    get panel() {
      return m.$('[data-part="next-run"]');
    },
    get card() {
      return m.$(".strategy-card");
    },
    get decision() {
      return m.$(".workflow");
    },
  };
}

describe("the workspace at 10:59 for a signal that expired at 10:58", () => {
  it("is amber, says the run goes only on a signal published by then, names the expiry, and estimates no order", () => {
    const words: Record<Locale, RegExp> = {
      en: /US Momentum Rotation runs at 11:00 ET only if the strategy service publishes a signal in force by then: the latest one expired at 10:58 ET/,
      "zh-CN": /US Momentum Rotation 仅当策略服务在 11:00 ET 前发布有效信号时才会运行：最新信号已于 10:58 ET 过期/,
    };
    for (const locale of ["en", "zh-CN"] as const) {
      const { line, panel, card } = at("signal-lapsed", locale);
      expect(line.dataset.health, locale).toBe("warn");
      expect(line.dataset.cause, locale).toBe("signal_expires");
      expect(line.textContent, locale).toMatch(words[locale]);
      expect(card.dataset.status, locale).toBe("nextRunHeld");
      expect(panel.dataset.nextRun, locale).toBe("none");
      expect(panel.querySelectorAll(".next-run-orders li"), locale).toHaveLength(0);
      expect(panel.textContent, locale).toMatch(words[locale]);
      expect(panel.textContent, locale).toMatch(locale === "en" ? /No estimated orders/ : /无预计订单/);
      // The decision box does not say the run will use the lapsed signal, and the order preview
      // of the 11:00 group calls its rows previews that will not be sent, and says why.
      const { m, decision } = at("signal-lapsed", locale);
      expect(decision.querySelector(".workflow-decision")!.textContent, locale).toMatch(words[locale]);
      expect(decision.querySelector(".workflow-decision")!.textContent, locale).not.toMatch(/will use|将使用/);
      const group = m.$('[data-group="regular|11:00"]');
      expect(group.querySelector(".group-summary")!.textContent, locale).toMatch(words[locale]);
      expect(group.querySelector(".group-summary")!.textContent, locale).not.toMatch(/estimated net order|笔预计净订单/);
      expect(group.querySelector(".trade-buy")!.textContent, locale).toMatch(locale === "en" ? /^Not submitted · / : /^未提交 · /);
    }
  });

  it("with a signal in force at 11:00 the same moment is green with its orders", () => {
    const { line, panel } = at("signal-lapsed", "en", { adoptedSignals: fixtureModel("en").adoptedSignals });
    expect(line.dataset.health).toBe("good");
    expect(panel.dataset.nextRun).toBe("orders");
  });
});

describe("the workspace during a run and just after it", () => {
  it("says the run is running with its orders so far, never that its own batch is unresolved", () => {
    const words: Record<Locale, [RegExp, RegExp]> = {
      en: [/Running now/, /3 of 6 orders sent · 2 filled/],
      "zh-CN": [/正在运行/, /已提交 3\/6 笔订单 · 已成交 2 笔/],
    };
    for (const locale of ["en", "zh-CN"] as const) {
      const { m, line, panel, card } = at("running", locale);
      const [running, progress] = words[locale];
      expect(card.dataset.status, locale).toBe("runningNow");
      expect(card.querySelector(".card-status")!.textContent, locale).toMatch(running);
      expect(card.querySelector(".card-status")!.textContent, locale).toMatch(progress);
      expect([line.dataset.health, line.dataset.cause, line.dataset.running], locale).toEqual(["good", "running", "3/6"]);
      expect(panel.dataset.nextRun, locale).toBe("running");
      expect(panel.textContent, locale).toMatch(progress);
      // The orders so far: the three the broker has.
      expect(panel.querySelectorAll(".next-run-orders li"), locale).toHaveLength(3);
      expect(m.text(), locale).not.toMatch(/unresolved|待核对/);
    }
  });

  it("once it ran, names the next trading day's instant, never the one that just ran", () => {
    for (const locale of ["en", "zh-CN"] as const) {
      const { line, panel, card } = at("ran", locale);
      expect(card.dataset.status, locale).toBe("strategyRunning");
      expect(line.dataset.health, locale).toBe("good");
      expect(panel.dataset.at, locale).toBe("2026-12-17T16:00:00.000Z");
      expect(line.textContent, locale).toMatch(locale === "en" ? /Next run Dec 17, 11:00 ET/ : /下次运行 12月17日 11:00 ET/);
      expect(panel.textContent, locale).not.toMatch(/in \d+s\b|还有 \d+秒/);
    }
  });
});

describe("the workspace after a refusal that settled its instant", () => {
  it("names one next attempt in the line, the panel and the decision box, says it once, and what clears it", () => {
    for (const locale of ["en", "zh-CN"] as const) {
      const { line, panel, decision } = at("refused-settled", locale);
      const next = locale === "en" ? "Dec 17, 11:00 ET" : "12月17日 11:00 ET";
      expect(line.querySelector(".health-when")!.textContent, locale).toContain(next);
      expect(panel.querySelector(".next-run-when")!.textContent, locale).toContain(next);
      expect(decision.querySelector("[data-next-attempt]")!.textContent, locale).toContain(next);
      expect(panel.textContent, locale).not.toMatch(/retried until|自动重试至/);
      expect(line.textContent, locale).not.toMatch(/not executed: Not executed|本次未执行：未执行/i);
    }
    const { line } = at("refused-settled", "en");
    expect(line.querySelector(".health-cause")!.textContent).toBe(
      "US Momentum Rotation's run was not executed: signed execution authorization was not issued for the current broker account",
    );
    expect(line.querySelector(".health-action")!.textContent).toBe("Check that this broker account is enabled for execution at Ventorel, then use Refresh signals.");
  });
});

describe("the workspace while the other broker's strategies wait", () => {
  it("names them on the workspace and in each card's health line, and the failed step of the connection", () => {
    // The workspace's notice gives the cause as its title; the line runs it into the action.
    const words: Record<Locale, [string, string, string]> = {
      en: [
        "IBKR automation is paused while Longbridge is the active broker: Dividend Core, US Momentum Rotation will not run",
        ". Choose IBKR in the top bar",
        "Longbridge connection failed at the account read",
      ],
      "zh-CN": ["Longbridge 为当前券商时，IBKR 自动执行已暂停：Dividend Core、US Momentum Rotation 不会运行", "。在顶栏选择 IBKR", "Longbridge 连接失败：账户读取未完成"],
    };
    for (const locale of ["en", "zh-CN"] as const) {
      const { m, line } = at("other-broker", locale);
      const [paused, then, failed] = words[locale];
      expect(m.$('[data-notice="paused-broker"] strong').textContent, locale).toBe(paused);
      expect(line.querySelector("[data-paused-broker]")!.textContent, locale).toContain(paused + then);
      const failure = m.$('[data-part="account-rail"] [data-notice="connection-failed"]');
      expect(failure.textContent, locale).toContain(failed);
      expect(failure.textContent, locale).toContain("Longbridge account request returned HTTP 500");
      expect(failure.textContent, locale).not.toMatch(/OAuth/);
    }
  });

  it("never says no strategy is deployed while the other broker has some", () => {
    const { m } = at("other-broker", "en", { allocations: fixtureModel("en").allocations });
    expect(m.$('[data-part="empty-stage"] h3').textContent).toBe("No strategy deployed on Longbridge");
    expect(m.$('[data-notice="paused-broker"]').textContent).toContain("Dividend Core, US Momentum Rotation will not run");
    // With nothing waiting elsewhere, neither shows.
    const { m: alone } = at("other-broker", "en", { allocations: [] });
    expect(alone.root.querySelector('[data-notice="paused-broker"]')).toBeNull();
  });
});

describe("the workspace after a run the broker stopped part-way", () => {
  it("says it stopped part-way, what it filled and what the account holds, and names the next run, in the decision box, the line, the card and the history", () => {
    const words: Record<Locale, { decision: RegExp; line: RegExp; label: string; card: string; history: RegExp; next: string }> = {
      en: {
        decision: /Stopped part-way: IBKR filled 2 of 6 order\(s\); A sell child did not fill completely; no buy orders were submitted\. The account now holds .+\. The next run, Dec 17, 11:00 ET, plans again from what the account holds and rebalances the rest\./,
        line: /US Momentum Rotation's run at 11:00 ET stopped part-way: 2 of 6 orders filled \(sold 20 SCHD\)\. The account now holds/,
        label: "Last run stopped part-way",
        card: "Last run stopped part-way",
        history: /stopped part-way · 2\/6 filled.*Stopped part-way: 2 of 6 orders filled \(sold 20 SCHD\); the later orders were never sent\. The next run, Dec 17, 11:00 ET/,
        next: "Dec 17, 11:00 ET",
      },
      "zh-CN": {
        decision: /中途停止：IBKR 6 笔订单中已成交 2 笔；卖出子单未完全成交；未提交任何买入订单。账户现持有 .+。下次运行（12月17日 11:00 ET）会按账户现有持仓重新计算，补齐其余调仓。/,
        line: /US Momentum Rotation 11:00 ET 的运行中途停止：6 笔订单中已成交 2 笔（卖出 20 股 SCHD）。账户现持有/,
        label: "上次运行中途停止",
        card: "上次运行中途停止",
        history: /中途停止 · 已成交 2\/6.*中途停止：6 笔订单中已成交 2 笔.*后续订单从未发送。下次运行（12月17日 11:00 ET）/,
        next: "12月17日 11:00 ET",
      },
    };
    for (const locale of ["en", "zh-CN"] as const) {
      const w = words[locale];
      const { m, line, card, decision } = at("stopped", locale);
      const box = decision.querySelector(".workflow-decision")!;
      expect(box.getAttribute("data-decision"), locale).toBe("stopped");
      expect(box.textContent, locale).toMatch(w.decision);
      expect(box.textContent, locale).not.toMatch(/Submitted|已提交/);
      expect([line.dataset.health, line.dataset.cause, line.dataset.nextAttempt], locale).toEqual(["warn", "stopped", "2026-12-17T16:00:00.000Z"]);
      expect(line.querySelector(".health-head strong")!.textContent, locale).toBe(w.label);
      expect(line.textContent, locale).toMatch(w.line);
      expect(line.textContent, locale).toContain(w.next);
      expect([card.dataset.status, card.querySelector(".card-status")!.textContent!.includes(w.card)], locale).toEqual(["stoppedPartWay", true]);
      // The account's holdings against the run's targets, and its cash.
      expect(box.textContent, locale).toContain(locale === "en" ? "The account now holds SCHD 500 (target 470) · QQQ 100 (target 120) · SPY 40 (target 60) · cash 24.5%" : "账户现持有 SCHD 500 股（目标 470） · QQQ 100 股（目标 120） · SPY 40 股（目标 60） · 现金 24.5%");
      // The next run's panel does not say it will not go: that run rebalances the rest.
      expect(m.$('[data-part="next-run"]').textContent, locale).not.toMatch(/will not go|may not go|不会执行/);
      m.click(m.$$(".segment").find((b) => /Order history|订单记录/.test(b.textContent ?? ""))!);
      const batch = m.$(".history .batch");
      expect(batch.dataset.stopped, locale).toBe("2/6");
      expect(batch.textContent, locale).toMatch(w.history);
    }
  });
});

describe("a lapsed signal over a weekend", () => {
  it("leaves the line amber until Monday's instant: the run fetches Monday's signal itself", () => {
    for (const locale of ["en", "zh-CN"] as const) {
      const { line, card } = at("signal-lapsed-weekend", locale);
      expect([line.dataset.health, line.dataset.cause, line.dataset.nextAttempt], locale).toEqual(["warn", "signal_expires", "2026-12-21T16:00:00.000Z"]);
      expect(line.textContent, locale).toMatch(locale === "en" ? /runs at Dec 21, 11:00 ET only if the strategy service publishes a signal in force by then/ : /仅当策略服务在 12月21日 11:00 ET 前发布有效信号时才会运行/);
      expect(card.dataset.status, locale).toBe("nextRunHeld");
    }
  });
});

describe("a refusal kept past its grace, and one for another account", () => {
  it("keeps the refusal for want of a verified target at 11:25, never a missed window", () => {
    for (const locale of ["en", "zh-CN"] as const) {
      const { line, decision } = at("refused-kept", locale);
      expect(decision.querySelector(".workflow-decision")!.textContent, locale).toMatch(locale === "en" ? /Not executed: verified targets are missing \(US Momentum Rotation\)/ : /未执行：缺少已验签目标（US Momentum Rotation）/);
      expect(decision.textContent + line.textContent, locale).not.toMatch(/missed|已错过|不会补单/);
    }
  });

  it("is red and says to check which account is connected, with the core's sentence in the page's language", () => {
    const words: Record<Locale, [RegExp, RegExp]> = {
      en: [/Execution authorization belongs to another broker account/, /Check which broker account is connected/],
      "zh-CN": [/执行授权属于另一个券商账户/, /请检查当前连接的是哪个券商账户/],
    };
    for (const locale of ["en", "zh-CN"] as const) {
      const { line, card } = at("other-account", locale);
      const [cause, action] = words[locale];
      expect([line.dataset.health, line.dataset.cause], locale).toEqual(["bad", "refused"]);
      expect(line.querySelector(".health-cause")!.textContent, locale).toMatch(cause);
      expect(line.querySelector(".health-action")!.textContent, locale).toMatch(action);
      expect(card.dataset.status, locale).toBe("nextRunHeld");
    }
    expect(at("other-account", "zh-CN").line.textContent).not.toMatch(/Execution authorization|Nothing here/);
  });
});
