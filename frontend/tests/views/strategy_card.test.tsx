// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import type { Allocation } from "../../src/state/local_state";
import { StrategyCard } from "../../src/views/workspace/strategy_card";
import { Workspace } from "../../src/views/workspace/workspace";
import type { SignalIssue, WorkspaceModel, WorkspaceStrategy } from "../../src/views/workspace/model";
import { ADOPTED, allocation, fixtureModel, recordingActions, signal } from "./fixture";
import { mount, type Mounted } from "./dom";

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

const EXECUTABLE: WorkspaceStrategy = { strategyId: "us-momentum", name: "US Momentum Rotation", executionAvailable: true };

function card(options: { a?: Allocation; strategy?: WorkspaceStrategy; issue?: SignalIssue; withSignal?: boolean; model?: Partial<WorkspaceModel>; locale?: "en" | "zh-CN" } = {}) {
  const a = options.a ?? allocation("us-momentum", "US Momentum Rotation", 40);
  const model = fixtureModel(options.locale ?? "en", options.model ?? {});
  const actions = recordingActions();
  mounted = mount(
    <StrategyCard
      model={model}
      actions={actions}
      allocation={a}
      strategy={options.strategy ?? EXECUTABLE}
      signal={options.withSignal === false ? undefined : ADOPTED["us-momentum"]}
      issue={options.issue}
      onPause={() => actions.calls.push(["openPause"])}
      onRemove={() => actions.calls.push(["openRemove"])}
      onRunLog={() => {}}
    />,
  );
  return { m: mounted, actions };
}

describe("the strategy card", () => {
  it("shows the status the allocation, the strategy and its signal give", () => {
    const manual = allocation("us-momentum", "US Momentum Rotation", 40, { automationEnabled: false });
    const cases: Array<[string, Parameters<typeof card>[0], string, string]> = [
      ["paused", { a: allocation("us-momentum", "x", 40, { paused: true }) }, "paused", "Paused"],
      ["running", { model: { gates: [] } }, "strategyRunning", "Latest signal every U.S. trading day at 10:05 ET."],
      // "Running automatically" gives way when the next run will not go, or may not.
      ["running, a gate fails", {}, "nextRunHeld", "Next run will not go"],
      ["running, broker down", { model: { gates: [], connected: { ibkr: false, longbridge: false }, snapshot: null } }, "nextRunHeld", "Next run will not go"],
      ["not entitled", { strategy: { ...EXECUTABLE, executionAvailable: false, reason: "missing_from_current_entitlements" } }, "signalAccessDenied", "No signal access"],
      ["disabled by the service", { strategy: { ...EXECUTABLE, executionAvailable: false } }, "signalPaused", "This strategy is disabled for desktop execution by the server."],
      ["a ready signal", { a: manual }, "signalReady", "Current target: QQQ 60.0% · SPY 30.0% · Cash target 10.0%"],
      ["404", { a: manual, withSignal: false, issue: { status: 404, message: "none" } }, "noPublishedSignal", "No published signal"],
      ["503", { a: manual, withSignal: false, issue: { status: 503, message: "upstream down" } }, "signalServiceDown", "The signal service could not be reached. The app retries automatically. upstream down"],
      ["423", { a: manual, withSignal: false, issue: { status: 423, message: "" } }, "signalPaused", "Paused by the server"],
      ["no signal yet", { a: manual, withSignal: false }, "signalLoading", "Checking signal"],
    ];
    for (const [name, options, key, text] of cases) {
      const { m } = card(options);
      expect(m.$(".strategy-card").dataset.status, name).toBe(key);
      expect(m.$(".card-status").textContent, name).toContain(text);
      mounted!.unmount();
      mounted = null;
    }
  });

  it("after the session expired the card names the expired session, not a missing entitlement; signed out it asks for sign-in", () => {
    // The service's list is gone with the session: the strategy is the placeholder of a missing one.
    const placeholder: WorkspaceStrategy = { ...EXECUTABLE, executionAvailable: false, reason: "missing_from_current_entitlements" };
    for (const [session, key, label, locale] of [
      ["expired", "sessionExpired", "Session expired", "en"],
      ["expired", "sessionExpired", "登录已过期", "zh-CN"],
      ["signed_out", "signedOut", "Not signed in", "en"],
    ] as const) {
      const { m } = card({ strategy: placeholder, withSignal: false, model: { session }, locale });
      expect(m.$(".strategy-card").dataset.status, session).toBe(key);
      expect(m.$(".card-status").textContent).toContain(label);
      expect(m.$(".card-status").textContent).not.toMatch(/No signal access|无信号权限|Running automatically/);
      mounted!.unmount();
      mounted = null;
    }
  });

  it("an expired or revoked signal is never shown as ready", () => {
    const manual = allocation("us-momentum", "US Momentum Rotation", 40, { automationEnabled: false });
    const expired = fixtureModel("en", { now: Date.parse("2026-12-18T00:00:00Z") });
    const { m } = card({ a: manual, model: expired });
    expect(m.$(".strategy-card").dataset.status).toBe("signalExpired");
  });

  it("saves a time inside the session and refuses one outside it", () => {
    const { m, actions } = card();
    for (const [typed, saved] of [
      ["9:30", false],
      ["16:00", false],
      ["15:59", true],
      ["09:30", true],
    ] as const) {
      actions.calls.length = 0;
      m.type('input[name="time"]', typed);
      m.blur('input[name="time"]');
      expect(actions.calls.length, typed).toBe(saved ? 1 : 0);
      expect(m.$(".field-note").textContent, typed).toBe(saved ? "Saved. The current schedule is updated now." : "Not saved: choose a time inside the selected U.S. session.");
    }
    expect(actions.calls[0]).toEqual(["updateStrategySchedule", "us-momentum", { session: "regular", timing: "fixed", time: "09:30" }]);
  });

  it("takes only digits and a colon, at most five characters", () => {
    const { m } = card();
    m.type('input[name="time"]', "1a2:3b45x9");
    expect((m.$('input[name="time"]') as HTMLInputElement).value).toBe("12:34");
  });

  it("choosing the pre-close session stores regular at 15:55, and a pre-close card locks its time", () => {
    const { m, actions } = card();
    const select = m.$('select[name="session"]') as HTMLSelectElement;
    select.value = "regular_pre_close";
    m.click(select);
    select.dispatchEvent(new Event("change", { bubbles: true }));
    expect(actions.calls).toContainEqual(["updateStrategySchedule", "us-momentum", { session: "regular", timing: "pre_close", time: "15:55" }]);
    mounted!.unmount();
    const locked = card({ a: allocation("us-momentum", "x", 40, { executionTiming: "pre_close", scheduledTime: "15:55" }) });
    expect((locked.m.$('input[name="time"]') as HTMLInputElement).disabled).toBe(true);
    expect((locked.m.$('select[name="session"]') as HTMLSelectElement).value).toBe("regular_pre_close");
  });

  it("commits the allocation on Enter, restores it on Escape and ignores a blank", () => {
    const { m, actions } = card();
    const input = 'input[name="allocation"]';
    expect((m.$(input) as HTMLInputElement).max).toBe("60");
    m.type(input, "12.5");
    m.key("Escape", input);
    expect((m.$(input) as HTMLInputElement).value).toBe("40");
    m.type(input, "   ");
    m.blur(input);
    m.type(input, "12.5");
    m.key("Enter", input);
    expect(actions.calls).toEqual([["setStrategyAllocation", "us-momentum", 12.5]]);
  });

  it("resumes at once but asks before pausing or removing", () => {
    const paused = card({ a: allocation("us-momentum", "x", 40, { paused: true }) });
    paused.m.click('[data-action="resume"]');
    expect(paused.actions.calls).toEqual([["toggleStrategyPause", "us-momentum", false]]);
    mounted!.unmount();
    const running = card();
    running.m.click('[data-action="pause"]');
    running.m.click('[data-action="remove"]');
    expect(running.actions.calls).toEqual([["openPause"], ["openRemove"]]);
  });

  it("writes the schedule line in New York time in both languages, or the outcome of the current boundary", () => {
    expect(card().m.$(".schedule-line").textContent).toBe("Tradable today · Starts at Dec 16, 10:05 ET in 35m");
    mounted!.unmount();
    expect(card({ locale: "zh-CN" }).m.$(".schedule-line").textContent).toBe("今日可交易 · 距离 12月16日 10:05 ET 开始还有 35分");
    mounted!.unmount();
    const late = card({ model: { now: Date.parse("2026-12-16T21:30:00Z") } });
    expect(late.m.$(".schedule-line").textContent).toBe("Missed today's Dec 16, 10:05 ET window; no backfill · Next Dec 17, 10:05 ET");
    mounted!.unmount();
    const done = card({
      model: {
        now: Date.parse("2026-12-16T15:07:00Z"),
        outcomes: [{ id: "o", brokerType: "ibkr", boundaryIds: ["us-momentum@2026-12-16T15:05:00.000Z"], strategyIds: ["us-momentum"], status: "no_trade", recordedAt: "2026-12-16T15:05:20Z", message: "No trade", gateIds: [] }],
      },
    });
    expect(done.m.$(".schedule-line").textContent).toBe("No trade required · Dec 16, 10:05 ET");
  });

  it("reads the latest signal's targets when nothing is adopted yet", () => {
    const manual = allocation("us-momentum", "US Momentum Rotation", 40, { automationEnabled: false });
    mounted = mount(
      <StrategyCard
        model={fixtureModel("en")}
        actions={recordingActions()}
        allocation={manual}
        strategy={EXECUTABLE}
        signal={signal("us-momentum", [], 1)}
        issue={undefined}
        onPause={() => {}}
        onRemove={() => {}}
        onRunLog={() => {}}
      />,
    );
    expect(mounted.$(".card-status").textContent).toContain("Current target: Cash target 100.0%");
  });
});

describe("the signal batch banner", () => {
  it("names a request that did not complete, in the singular for one strategy", () => {
    mounted = mount(<Workspace model={fixtureModel("en", { batchIssue: { count: 1, message: "Ventorel request failed.", status: 503 } })} actions={recordingActions()} />);
    const banner = mounted.$('[data-notice="batch-issue"]').textContent!;
    expect(banner).toContain("Signal batch connection failed");
    expect(banner).toContain("The shared request for 1 strategy did not complete");
    expect(banner).toContain("Ventorel request failed. (HTTP 503)");
  });

  it("names a signal that failed verification as such, with what only the service can do, never as a connection failure", () => {
    const issue = { count: 2, message: "Execution signal signature is invalid.", unverified: ["us-momentum"] };
    const rows: Array<["en" | "zh-CN", string[]]> = [
      ["en", ["Signal failed verification", "The strategy service sent a signal for US Momentum Rotation that does not verify", "must publish a validly signed signal", "Execution signal signature is invalid."]],
      ["zh-CN", ["信号验签失败", "策略服务发来的 US Momentum Rotation 信号未通过验签", "需由策略服务发布签名有效的信号"]],
    ];
    for (const [locale, words] of rows) {
      mounted = mount(<Workspace model={fixtureModel(locale, { batchIssue: issue })} actions={recordingActions()} />);
      expect(mounted.$$('[data-notice="batch-issue"]'), locale).toHaveLength(0);
      const banner = mounted.$('[data-notice="signal-unverified"]');
      expect(banner.classList.contains("notice-bad"), locale).toBe(true);
      for (const word of words) expect(banner.textContent, locale).toContain(word);
      expect(banner.textContent, locale).not.toMatch(/did not complete|Refresh signals to try|未完整返回/);
      // The card's line is red with the same cause.
      expect(mounted.$(".strategy-card .health-line").dataset.health, locale).toBe("bad");
      mounted.unmount();
      mounted = null;
    }
  });
});
