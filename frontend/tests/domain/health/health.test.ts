import { describe, expect, it } from "vitest";
import { strategyHealth, type HealthInput } from "../../../src/domain/health/health";
import type { ScheduledAllocation } from "../../../src/domain/scheduler/inputs";
import { healthSentence } from "../../../src/views/workspace/health";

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
    // Any cause inside the window is met again by the scheduler's retries until the window closes.
    expect(strategyHealth(input({ now: inWindow, brokerConnected: false }), ALPHA)).toMatchObject({ cause: "broker_disconnected", retrying: true, nextAttemptAt: "2026-03-09T14:10:00.000Z" });
    expect(healthSentence(strategyHealth(input({ now: inWindow }), ALPHA), { broker: "ibkr", locale: "en" }).when).toBe("Running now · window open until Mar 9, 10:10 ET");
    // Ended by a gate: settled, so the next attempt is the next trading day's instant.
    const ended = { ...blocked, status: "skipped" as const };
    expect(strategyHealth(input({ now: inWindow, outcomes: [ended] }), ALPHA)).toMatchObject({ cause: "refused", retrying: false, nextAttemptAt: "2026-03-10T14:05:00.000Z" });
  });

  it("reads in words with the name, what to do and when, in both languages", () => {
    const ranHere = [{ brokerType: "ibkr", localAccountHash: HASH, strategyContributions: [{ strategyId: "beta" }] }];
    const waiting = strategyHealth(input({ adoptedStrategyIds: new Set(["alpha"]), intents: ranHere }), ALPHA);
    expect(healthSentence(waiting, { broker: "ibkr", locale: "en" })).toEqual({
      label: "Next run at risk",
      cause: "Alpha Momentum will not run: Beta Rotation has no target yet",
      action: "Wait for the first signal of Beta Rotation, or pause or remove it.",
      when: "Next attempt Mar 9, 10:05 ET",
    });
    const down = healthSentence(strategyHealth(input({ brokerConnected: false }), ALPHA), { broker: "ibkr", locale: "zh-CN" });
    expect(down.cause).toBe("Alpha Momentum 不会运行：IBKR 未连接");
    expect(down.action).toBe("请重新连接 IBKR。");
    expect(down.when).toMatch(/^下次尝试 3月9日 10:05 ET$/);
    const gate = healthSentence(
      strategyHealth(input({ gates: [{ id: "allocation", label: "Allocation limits", status: "fail", detail: "120.0% total, largest sleeve 60.0%, max 100.0% per strategy" }] }), ALPHA),
      { broker: "ibkr", locale: "zh-CN" },
    );
    // A signal that failed verification: named as such, with what only the service can do.
    const own = strategyHealth(input({ batchIssue: true, unverifiedStrategyIds: new Set(["alpha"]) }), ALPHA);
    expect(healthSentence(own, { broker: "ibkr", locale: "en" })).toMatchObject({
      label: "Next run will not go",
      cause: "Alpha Momentum will not run: its signal failed verification",
      action: "The strategy service must publish a validly signed signal; until it does, the run is skipped. Refreshing signals cannot mend it.",
    });
    const other = healthSentence(strategyHealth(input({ batchIssue: true, unverifiedStrategyIds: new Set(["beta"]) }), ALPHA), { broker: "ibkr", locale: "zh-CN" });
    expect(other.cause).toBe("Alpha Momentum 不会运行：Beta Rotation 的信号未通过验签，服务端本次答复不会被使用");
    expect(other.action).toBe("需由策略服务发布签名有效的信号；在此之前本次运行会跳过，刷新信号无法解决。");
    expect(gate.cause).toBe("Alpha Momentum 不会运行：资金比例限制：当前总分配 120.0%，最大单策略 60.0%，本地单策略上限 100.0%。点击此项可直接调整。");
  });
});
