import { describe, expect, it } from "vitest";
import { strategyHealth, type HealthInput } from "../../../src/domain/health/health";
import type { ScheduledAllocation } from "../../../src/domain/scheduler/inputs";
import { settleOutcomes } from "../../../src/domain/scheduler/runs";
import { pausedBrokerAutomation } from "../../../src/domain/health/paused_broker";
import { healthSentence, pausedBrokerSentence } from "../../../src/views/workspace/health";

// Monday 9 March 2026, 09:00 New York: alpha runs at 10:05, beta at 11:00.
const NOW = Date.parse("2026-03-09T13:00:00.000Z");
const ALPHA_NEXT = "2026-03-09T14:05:00.000Z";

function allocation(strategyId: string, strategyName: string, scheduledTime: string, extra: Partial<ScheduledAllocation> = {}): ScheduledAllocation {
  return { strategyId, strategyName, brokerType: "ibkr", allocationPercent: 40, enabled: true, automationEnabled: true, paused: false, executionSession: "regular", scheduledTime, ...extra };
}

const ALPHA = allocation("alpha", "Alpha Momentum", "10:05");
const BETA = allocation("beta", "Beta Rotation", "11:00");
const HASH = "ibkr_0123456789abcdef01234567";

function input(change: Partial<HealthInput> = {}): HealthInput {
  return {
    now: NOW,
    brokerType: "ibkr",
    allocations: [ALPHA, BETA],
    session: "signed_in",
    executableStrategyIds: new Set(["alpha", "beta"]),
    brokerConnected: true,
    accountUnresolved: false,
    localAccountHash: HASH,
    intents: [],
    adoptedStrategyIds: new Set(["alpha", "beta"]),
    revokedStrategyIds: new Set(),
    signalIssues: {},
    batchIssue: false,
    killSwitch: { disabledStrategyIds: [], globalExecutionDisabled: false, minClientVersion: "0.1.0", revokedSignalIds: [] },
    clientBelowMinimum: false,
    gates: [
      { id: "market", label: "Trading hours", status: "pass", detail: "U.S. regular trading hours are open" },
      { id: "quotes", label: "Order pricing", status: "pass", detail: "Quotes are under five minutes old" },
    ],
    quotesRecovering: false,
    lastBoundaries: {},
    outcomes: [],
    ...change,
  };
}

describe("a strategy's health line", () => {
  it("is green only when nothing known stops its next run, and names each cause in the run's own order", () => {
    const ranHere = [{ brokerType: "ibkr", localAccountHash: HASH, strategyContributions: [{ strategyId: "beta" }] }];
    const rows: Array<[string, Partial<HealthInput>, ScheduledAllocation, string, string]> = [
      ["ready", {}, ALPHA, "good", "ready"],
      ["paused", {}, { ...ALPHA, paused: true }, "warn", "paused"],
      ["automation off", {}, { ...ALPHA, automationEnabled: false }, "warn", "manual"],
      ["session expired before the broker", { session: "expired", brokerConnected: false }, ALPHA, "bad", "session_expired"],
      ["signed out", { session: "signed_out" }, ALPHA, "bad", "signed_out"],
      ["no entitlement", { executableStrategyIds: new Set(["beta"]) }, ALPHA, "bad", "no_signal_access"],
      ["unresolved before disconnected, as the scheduler refuses", { accountUnresolved: true, brokerConnected: false }, ALPHA, "bad", "unresolved_batch"],
      ["disconnected", { brokerConnected: false }, ALPHA, "bad", "broker_disconnected"],
      ["the service stopped it", { killSwitch: { disabledStrategyIds: ["alpha"], globalExecutionDisabled: false, minClientVersion: "0", revokedSignalIds: [] } }, ALPHA, "bad", "server_disabled"],
      ["the service stopped everything", { killSwitch: { disabledStrategyIds: [], globalExecutionDisabled: true, minClientVersion: "0", revokedSignalIds: [] } }, ALPHA, "bad", "server_disabled"],
      ["an old client", { clientBelowMinimum: true }, ALPHA, "bad", "client_outdated"],
      ["revoked", { revokedStrategyIds: new Set(["alpha"]) }, ALPHA, "bad", "signal_revoked"],
      ["a 403 issue", { signalIssues: { alpha: { message: "forbidden", status: 403 } } }, ALPHA, "bad", "signal_issue"],
      ["a 503 issue is retried", { signalIssues: { alpha: { message: "down", status: 503 } } }, ALPHA, "warn", "signal_issue"],
      ["the batch failed", { batchIssue: true }, ALPHA, "warn", "batch_issue"],
      // The request completed; a signal of its answer did not verify: asking again cannot mend it.
      ["its signal failed verification", { batchIssue: true, unverifiedStrategyIds: new Set(["alpha"]) }, ALPHA, "bad", "signal_unverified"],
      ["another strategy's signal failed verification", { batchIssue: true, unverifiedStrategyIds: new Set(["beta"]) }, ALPHA, "bad", "signal_unverified"],
      ["beta ran here and has no target", { adoptedStrategyIds: new Set(["alpha"]), intents: ranHere }, ALPHA, "warn", "waiting_for_target"],
      // A later strategy that never ran here holds cash: alpha's run goes.
      ["beta never ran here", { adoptedStrategyIds: new Set(["alpha"]) }, ALPHA, "good", "ready"],
      // Its own target comes with its own run.
      ["its own target comes at its run", { adoptedStrategyIds: new Set(["beta"]) }, ALPHA, "good", "ready"],
      ["a limit gate", { gates: [{ id: "allocation", label: "Allocation limits", status: "fail", detail: "120.0% total, largest sleeve 60.0%, max 100.0% per strategy" }] }, ALPHA, "bad", "gate"],
      ["stale quotes in open hours", { gates: [{ id: "market", label: "Trading hours", status: "pass", detail: "open" }, { id: "quotes", label: "Order pricing", status: "fail", detail: "Quote validation failed: SPY quote is 420 seconds old" }] }, ALPHA, "warn", "quote_problem"],
      // Overnight quotes are old and the market gate fails: the run reads them fresh at its time.
      ["old quotes while closed", { gates: [{ id: "market", label: "Trading hours", status: "fail", detail: "closed" }, { id: "quotes", label: "Order pricing", status: "fail", detail: "Quote validation failed: SPY quote is 50000 seconds old" }] }, ALPHA, "good", "ready"],
      ["quotes being recovered", { quotesRecovering: true }, ALPHA, "warn", "quote_problem"],
    ];
    for (const [name, change, a, tone, cause] of rows) {
      const health = strategyHealth(input(change), a);
      expect([health.tone, health.cause], name).toEqual([tone, cause]);
      expect(health.name, name).toBe("Alpha Momentum");
    }
  });

  it("says when the next attempt is: the next instant, or a retry until the window closes", () => {
    expect(strategyHealth(input({ brokerConnected: false }), ALPHA)).toMatchObject({ nextAttemptAt: ALPHA_NEXT, retrying: false });
    const inWindow = Date.parse("2026-03-09T14:06:00.000Z");
    const blocked = {
      id: "ibkr:alpha@2026-03-09T14:05:00.000Z",
      brokerType: "ibkr" as const,
      boundaryIds: ["alpha@2026-03-09T14:05:00.000Z"],
      strategyIds: ["alpha"],
      status: "blocked" as const,
      recordedAt: "2026-03-09T14:05:10.000Z",
      message: "Not executed: the strategy signal service timed out (Alpha Momentum). Cached signals were not used; the app will retry within the five-minute window.",
      gateIds: ["signal"],
    };
    expect(strategyHealth(input({ now: inWindow, outcomes: [blocked] }), ALPHA)).toMatchObject({ tone: "warn", cause: "refused", retrying: true, nextAttemptAt: "2026-03-09T14:10:00.000Z" });
    // Any cause inside the window is met again by the scheduler's retries until the window closes,
    // once the strategy's schedule stands (Friday's instant recorded).
    const friday = { lastBoundaries: { alpha: "2026-03-06T15:05:00.000Z" } };
    expect(strategyHealth(input({ now: inWindow, brokerConnected: false, ...friday }), ALPHA)).toMatchObject({ cause: "broker_disconnected", retrying: true, nextAttemptAt: "2026-03-09T14:10:00.000Z" });
    expect(healthSentence(strategyHealth(input({ now: inWindow, ...friday }), ALPHA), { broker: "ibkr", locale: "en", now: inWindow }).when).toBe("Running now · window open until Mar 9, 10:10 ET");
    // A first refresh records the instant as a baseline: it is never run, the next one is.
    expect(strategyHealth(input({ now: inWindow }), ALPHA)).toMatchObject({ retrying: false, nextAttemptAt: "2026-03-10T14:05:00.000Z" });
    // Ended by a gate: settled, so the next attempt is the next trading day's instant.
    const ended = { ...blocked, status: "skipped" as const };
    expect(strategyHealth(input({ now: inWindow, outcomes: [ended] }), ALPHA)).toMatchObject({ cause: "refused", retrying: false, nextAttemptAt: "2026-03-10T14:05:00.000Z" });
  });

  it("reads in words with the name, what to do and when, in both languages", () => {
    const ranHere = [{ brokerType: "ibkr", localAccountHash: HASH, strategyContributions: [{ strategyId: "beta" }] }];
    const waiting = strategyHealth(input({ adoptedStrategyIds: new Set(["alpha"]), intents: ranHere }), ALPHA);
    expect(healthSentence(waiting, { broker: "ibkr", locale: "en", now: NOW })).toEqual({
      label: "Next run at risk",
      cause: "Alpha Momentum will not run: Beta Rotation has no target yet",
      action: "Wait for the first signal of Beta Rotation, or pause or remove it.",
      when: "Next attempt Mar 9, 10:05 ET",
    });
    const down = healthSentence(strategyHealth(input({ brokerConnected: false }), ALPHA), { broker: "ibkr", locale: "zh-CN", now: NOW });
    expect(down.cause).toBe("Alpha Momentum 不会运行：IBKR 未连接");
    expect(down.action).toBe("请重新连接 IBKR。");
    expect(down.when).toMatch(/^下次尝试 3月9日 10:05 ET$/);
    const gate = healthSentence(
      strategyHealth(input({ gates: [{ id: "allocation", label: "Allocation limits", status: "fail", detail: "120.0% total, largest sleeve 60.0%, max 100.0% per strategy" }] }), ALPHA),
      { broker: "ibkr", locale: "zh-CN", now: NOW },
    );
    // A signal that failed verification: named as such, with what only the service can do.
    const own = strategyHealth(input({ batchIssue: true, unverifiedStrategyIds: new Set(["alpha"]) }), ALPHA);
    expect(healthSentence(own, { broker: "ibkr", locale: "en", now: NOW })).toMatchObject({
      label: "Next run will not go",
      cause: "Alpha Momentum will not run: its signal failed verification",
      action: "The strategy service must publish a validly signed signal; until it does, the run is skipped. Refreshing signals cannot mend it.",
    });
    const other = healthSentence(strategyHealth(input({ batchIssue: true, unverifiedStrategyIds: new Set(["beta"]) }), ALPHA), { broker: "ibkr", locale: "zh-CN", now: NOW });
    expect(other.cause).toBe("Alpha Momentum 不会运行：Beta Rotation 的信号未通过验签，服务端本次答复不会被使用");
    expect(other.action).toBe("需由策略服务发布签名有效的信号；在此之前本次运行会跳过，刷新信号无法解决。");
    expect(gate.cause).toBe("Alpha Momentum 不会运行：资金比例限制：当前总分配 120.0%，最大单策略 60.0%，本地单策略上限 100.0%。点击此项可直接调整。");
  });
});

describe("the signal in force at the next instant", () => {
  // Beta's only signal is in force 09:00-10:58 on Monday 9 March; Beta runs at 11:00 (15:00 UTC).
  const WINDOW = { effectiveAt: "2026-03-09T13:00:00.000Z", expiresAt: "2026-03-09T14:58:00.000Z" };
  const AT_10_59 = Date.parse("2026-03-09T14:59:00.000Z");

  // The run fetches the latest signal itself, so one the service publishes by then is used: amber,
  // never a certain "will not run".
  it("turns the line amber and names the strategy and the expiry when no known signal will be in force", () => {
    const rows: Array<[string, Partial<HealthInput>, ScheduledAllocation, string]> = [
      ["10:59, expired at 10:58", { now: AT_10_59, signalWindows: { beta: [WINDOW] } }, BETA, "signal_expires"],
      ["09:00, expires at 10:58, before the 11:00 run", { signalWindows: { beta: [WINDOW] } }, BETA, "signal_expires"],
      ["expires exactly at the instant", { signalWindows: { beta: [{ ...WINDOW, expiresAt: "2026-03-09T15:00:00.000Z" }] } }, BETA, "signal_expires"],
      ["in force until a minute after", { signalWindows: { beta: [{ ...WINDOW, expiresAt: "2026-03-09T15:01:00.000Z" }] } }, BETA, "ready"],
      ["a later adopted signal covers it", { now: AT_10_59, signalWindows: { beta: [WINDOW, { effectiveAt: "2026-03-09T14:58:00.000Z", expiresAt: "2026-03-10T21:00:00.000Z" }] } }, BETA, "ready"],
      ["an unreadable window claims nothing", { now: AT_10_59, signalWindows: { beta: [{ ...WINDOW, expiresAt: "soon" }] } }, BETA, "ready"],
      ["no signal known", { now: AT_10_59, signalWindows: {} }, BETA, "ready"],
      // Pre-close timing takes its instant from the day's tail signal, published later.
      ["pre-close timing is not judged", { now: AT_10_59, signalWindows: { beta: [WINDOW] } }, { ...BETA, executionTiming: "pre_close" }, "ready"],
      // A disconnected broker stops the run before the signal is asked for.
      ["the scheduler's own refusal comes first", { now: AT_10_59, brokerConnected: false, signalWindows: { beta: [WINDOW] } }, BETA, "broker_disconnected"],
    ];
    for (const [name, change, a, cause] of rows) expect(strategyHealth(input(change), a).cause, name).toBe(cause);
    const lapsed = strategyHealth(input({ now: AT_10_59, signalWindows: { beta: [WINDOW] } }), BETA);
    expect(lapsed).toMatchObject({ tone: "warn", expiresAt: "2026-03-09T14:58:00.000Z", nextAttemptAt: "2026-03-09T15:00:00.000Z" });
    const en = healthSentence(lapsed, { broker: "ibkr", locale: "en", now: AT_10_59 });
    expect(en.label).toBe("Next run at risk");
    expect(en.cause).toBe("Beta Rotation runs at 11:00 ET only if the strategy service publishes a signal in force by then: the latest one expired at 10:58 ET");
    expect(en.action).toBe("Nothing to do now: the run fetches the latest signal itself at 11:00 ET. If none is in force then, it is skipped and no order is sent.");
    const zh = healthSentence(lapsed, { broker: "ibkr", locale: "zh-CN", now: AT_10_59 });
    expect(zh.cause).toBe("Beta Rotation 仅当策略服务在 11:00 ET 前发布有效信号时才会运行：最新信号已于 10:58 ET 过期");
    expect(zh.action).toBe("现在无需处理：运行时会在 11:00 ET 自行获取最新信号；届时若无有效信号，本次跳过，不会提交任何订单。");
    // Before the expiry it reads as what will happen.
    expect(healthSentence(strategyHealth(input({ signalWindows: { beta: [WINDOW] } }), BETA), { broker: "ibkr", locale: "en", now: NOW }).cause).toBe(
      "Beta Rotation runs at 11:00 ET only if the strategy service publishes a signal in force by then: the latest one expires at 10:58 ET",
    );
  });
});

describe("a strategy whose run executes", () => {
  const running = { strategyIds: new Set(["alpha"]), progress: { orders: 6, sent: 3, filled: 2 } };

  it("says it is running with its orders so far, never that its own batch is unresolved", () => {
    const during = Date.parse("2026-03-09T14:05:20.000Z");
    // The run's intent is open: the workspace leaves it out of the unresolved batches.
    const health = strategyHealth(input({ now: during, running, lastBoundaries: { alpha: "2026-03-09T14:05:00.000Z" } }), ALPHA);
    expect(health).toMatchObject({ tone: "good", cause: "running", run: running.progress, retrying: false, nextAttemptAt: "2026-03-10T14:05:00.000Z" });
    const en = healthSentence(health, { broker: "ibkr", locale: "en", now: during });
    expect([en.label, en.cause, en.when]).toEqual(["Running now", "Alpha Momentum is running now: 3 of 6 orders sent · 2 filled", "Next run Mar 10, 10:05 ET"]);
    expect(healthSentence(health, { broker: "ibkr", locale: "zh-CN", now: during }).cause).toBe("Alpha Momentum 正在运行：已提交 3/6 笔订单 · 已成交 2 笔");
    // Another strategy of the account waits for its own instant, not for an unresolved batch.
    expect(strategyHealth(input({ now: during, running }), BETA)).toMatchObject({ cause: "ready", nextAttemptAt: "2026-03-09T15:00:00.000Z" });
  });
});

describe("a run refused for another account's authorization", () => {
  const at = Date.parse("2026-03-09T15:00:20.000Z");
  const core = "Execution authorization belongs to another broker account";
  it("is red whatever kept it, and says to check which account is connected, in both languages", () => {
    const base = { id: "ibkr:beta@2026-03-09T15:00:00.000Z", brokerType: "ibkr" as const, boundaryIds: ["beta@2026-03-09T15:00:00.000Z"], strategyIds: ["beta"], status: "blocked" as const, recordedAt: "2026-03-09T15:00:12.000Z", gateIds: [] };
    const rows = [
      ["kept with its text", { ...base, message: `Not executed: ${core}; no order was submitted to IBKR`, text: { key: "run.nothingSent", args: ["IBKR", core] } }],
      ["an older record with its message alone", { ...base, message: `未执行：${core}；未提交任何 IBKR 订单` }],
    ] as const;
    for (const [name, outcome] of rows) {
      const health = strategyHealth(input({ now: at, outcomes: [outcome], lastBoundaries: { beta: "2026-03-06T16:00:00.000Z" } }), BETA);
      expect([health.cause, health.tone], name).toEqual(["refused", "bad"]);
      const en = healthSentence(health, { broker: "ibkr", locale: "en", now: at });
      expect(en.label, name).toBe("Next run will not go");
      expect(en.action, name).toBe("Check which broker account is connected: the execution authorization was issued for another account. Connect the account enabled at Ventorel, or enable this one there.");
      expect(healthSentence(health, { broker: "ibkr", locale: "zh-CN", now: at }).action, name).toMatch(/^请检查当前连接的是哪个券商账户/);
    }
    const zh = healthSentence(strategyHealth(input({ now: at, outcomes: [rows[0][1]], lastBoundaries: { beta: "2026-03-06T16:00:00.000Z" } }), BETA), { broker: "ibkr", locale: "zh-CN", now: at });
    expect(zh.cause).toBe("Beta Rotation 本次未执行：执行授权属于另一个券商账户；未提交任何 IBKR 订单");
  });
});

describe("a run stopped part-way", () => {
  it("is the line's cause until the next instant, after the hard refusals and before what only may stop the next run", () => {
    const at = Date.parse("2026-03-09T15:01:00.000Z");
    const stopped = {
      id: "ibkr:beta@2026-03-09T15:00:00.000Z", brokerType: "ibkr" as const, boundaryIds: ["beta@2026-03-09T15:00:00.000Z"], strategyIds: ["beta"], status: "stopped" as const,
      recordedAt: "2026-03-09T15:00:40.000Z", gateIds: [], message: "Stopped part-way: IBKR filled 2 of 6 order(s); A sell child did not fill completely; no buy orders were submitted",
      text: { key: "run.stopped", args: ["IBKR", 2, 6, "A sell child did not fill completely; no buy orders were submitted"] },
    };
    const change = { now: at, outcomes: [stopped], lastBoundaries: { beta: "2026-03-09T15:00:00.000Z" } };
    const rows: Array<[string, Partial<HealthInput>, string, string]> = [
      ["just after it", change, "stopped", "warn"],
      ["with the next signal lapsing before the next run", { ...change, signalWindows: { beta: [{ effectiveAt: "2026-03-09T13:00:00.000Z", expiresAt: "2026-03-09T20:00:00.000Z" }] } }, "stopped", "warn"],
      ["the broker disconnected", { ...change, brokerConnected: false }, "broker_disconnected", "bad"],
      ["at the next instant's day", { ...change, now: Date.parse("2026-03-10T15:00:30.000Z") }, "ready", "good"],
    ];
    for (const [name, c, cause, tone] of rows) expect([strategyHealth(input(c), BETA).cause, strategyHealth(input(c), BETA).tone], name).toEqual([cause, tone]);
    // Without the ledger's intent it reads from the outcome's own words.
    const health = strategyHealth(input(change), BETA);
    const en = healthSentence(health, { broker: "ibkr", locale: "en", now: at });
    expect([en.label, en.cause, en.action]).toEqual([
      "Last run stopped part-way",
      "Beta Rotation's run at 11:00 ET stopped part-way: IBKR filled 2 of 6 order(s); A sell child did not fill completely; no buy orders were submitted",
      "The next run, Mar 10, 11:00 ET, plans again from what the account holds and rebalances the rest.",
    ]);
    expect(healthSentence(health, { broker: "ibkr", locale: "zh-CN", now: at }).cause).toBe("Beta Rotation 11:00 ET 的运行中途停止：IBKR 6 笔订单中已成交 2 笔；卖出子单未完全成交；未提交任何买入订单");
  });
});

describe("a refused run", () => {
  const at = Date.parse("2026-03-09T15:00:08.000Z");
  const refusal = (message: string, gateIds: string[], text?: { key: string; args?: unknown[] }, status: "blocked" | "skipped" = "skipped") => ({
    id: "ibkr:beta@2026-03-09T15:00:00.000Z",
    brokerType: "ibkr" as const,
    boundaryIds: ["beta@2026-03-09T15:00:00.000Z"],
    strategyIds: ["beta"],
    status,
    recordedAt: "2026-03-09T15:00:05.000Z",
    message,
    gateIds,
    ...(text ? { text: text as { key: string; args?: [] } } : {}),
  });

  it("says so once, with one next attempt, and the action that clears its cause", () => {
    const rows: Array<[string, ReturnType<typeof refusal>, string, string]> = [
      [
        "verified targets missing",
        refusal("Not executed: verified targets are missing (Beta Rotation)", ["signal"], { key: "run.verifiedTargetsMissing", args: [["Beta Rotation"]] }),
        "Beta Rotation's run was not executed: verified targets are missing (Beta Rotation)",
        "The strategy service must publish a signal in force at the run's time; once it has, use Refresh signals.",
      ],
      ["broker lost", refusal("Not executed: unable to refresh the IBKR account snapshot", ["broker"], { key: "run.snapshotUnavailable", args: ["IBKR"] }, "blocked"), "Beta Rotation's run was not executed: unable to refresh the IBKR account snapshot", "Reconnect IBKR."],
      [
        "others without a target",
        refusal("Not executed: other strategies have no adopted target (Alpha Momentum)", ["signal"], { key: "run.otherStrategiesWithoutTarget", args: [["Alpha Momentum"]] }),
        "Beta Rotation's run was not executed: other strategies have no adopted target (Alpha Momentum)",
        "Wait for the first signal of Alpha Momentum, or pause or remove it.",
      ],
      // Older records have no kept text: the gates say what it was.
      ["a cash gate, written before texts were kept", refusal("Not executed: Buys $9,000 exceed cash plus expected sell proceeds $4,000", ["cash"]), "Beta Rotation's run was not executed: Buys $9,000 exceed cash plus expected sell proceeds $4,000", "Add cash to the account or lower the allocation: buys are paid from cash and completed sells only."],
      ["a cause nothing clears", refusal("Not executed: the execution plan does not match the enabled strategies", ["schedule"], { key: "scheduler.mismatch" }, "blocked"), "Beta Rotation's run was not executed: the execution plan does not match the enabled strategies", "Nothing here clears it: the app tries again at the next attempt."],
      ["a record's word is no table's own key", refusal("Not executed: odd", ["constructor"], { key: "toString" }), "Beta Rotation's run was not executed: odd", "Nothing here clears it: the app tries again at the next attempt."],
    ];
    for (const [name, outcome, cause, action] of rows) {
      const health = strategyHealth(input({ now: at, outcomes: [outcome], lastBoundaries: { beta: "2026-03-06T16:00:00.000Z" } }), BETA);
      const text = healthSentence(health, { broker: "ibkr", locale: "en", now: at });
      expect([health.cause, text.cause, text.action], name).toEqual(["refused", cause, action]);
      expect(health.tone, name).toBe("warn");
      expect(text.cause, name).not.toMatch(/not executed: Not executed/i);
    }
    // Settled by its refusal, the next attempt is the next trading day's instant, not a retry.
    const settled = strategyHealth(input({ now: at, outcomes: [rows[0]![1]], lastBoundaries: { beta: "2026-03-06T16:00:00.000Z" } }), BETA);
    expect(settled).toMatchObject({ retrying: false, nextAttemptAt: "2026-03-10T15:00:00.000Z" });
    expect(healthSentence(settled, { broker: "ibkr", locale: "zh-CN", now: at }).cause).toBe("Beta Rotation 本次未执行：缺少已验签目标（Beta Rotation）");
    // Refused for now: retried until the grace ends.
    expect(strategyHealth(input({ now: at, outcomes: [rows[1]![1]], lastBoundaries: { beta: "2026-03-06T16:00:00.000Z" } }), BETA)).toMatchObject({ retrying: true, triedAt: "2026-03-09T15:00:00.000Z", nextAttemptAt: "2026-03-09T15:05:00.000Z" });
    // After the grace the kept refusal stays the line's cause until the next instant.
    const later = Date.parse("2026-03-09T17:00:00.000Z");
    expect(strategyHealth(input({ now: later, outcomes: [rows[0]![1]], lastBoundaries: { beta: "2026-03-09T15:00:00.000Z" } }), BETA)).toMatchObject({ cause: "refused", nextAttemptAt: "2026-03-10T15:00:00.000Z" });
    // A refusal the scheduler settled when its grace ended is still that instant's refusal, even
    // one of the schedule's own gate; a missed instant, where no attempt was made, is not.
    const [ended] = settleOutcomes([rows[4]![1]], [{ id: rows[4]![1].id, message: "unused" }]);
    const after = (outcome: ReturnType<typeof refusal>) => strategyHealth(input({ now: later, outcomes: [outcome], lastBoundaries: { beta: "2026-03-09T15:00:00.000Z" } }), BETA);
    expect(after(ended!)).toMatchObject({ cause: "refused", outcome: { status: "skipped", message: rows[4]![1].message } });
    expect(after(refusal("The automatic execution window was missed", ["schedule"], { key: "scheduler.missed" })).cause).toBe("ready");
  });
});

describe("the other broker's automated strategies", () => {
  it("are named as paused while this broker is active, in strategy order", () => {
    const lb = (id: string, name: string, extra: Partial<ScheduledAllocation> = {}) => allocation(id, name, "10:30", { brokerType: "longbridge", ...extra });
    const all = [ALPHA, BETA, lb("zeta", "Zeta"), lb("eta", "Eta"), lb("off", "Off", { automationEnabled: false }), lb("held", "Held", { paused: true }), lb("none", "None", { allocationPercent: 0 })];
    expect(pausedBrokerAutomation(all, "ibkr")).toEqual({ broker: "longbridge", activeBroker: "ibkr", names: ["Eta", "Zeta"] });
    expect(pausedBrokerAutomation(all, "longbridge")).toEqual({ broker: "ibkr", activeBroker: "longbridge", names: ["Alpha Momentum", "Beta Rotation"] });
    expect(pausedBrokerAutomation([ALPHA], "ibkr")).toBeNull();
    const paused = pausedBrokerAutomation(all, "longbridge")!;
    expect(pausedBrokerSentence(paused, "en").cause).toBe("IBKR automation is paused while Longbridge is the active broker: Alpha Momentum, Beta Rotation will not run");
    expect(pausedBrokerSentence(paused, "zh-CN").cause).toBe("Longbridge 为当前券商时，IBKR 自动执行已暂停：Alpha Momentum、Beta Rotation 不会运行");
  });
});
