import { describe, expect, it } from "vitest";
import type { AutomaticRunOutcome, ScheduledAllocation } from "../../../src/domain/scheduler/inputs";
import {
  boundaryGroupDeadline,
  gateFingerprint,
  isApprovalValid,
  isMissedWindow,
  recordAutomaticRunOutcome,
  selectDueBoundaryGroup,
  settleOutcomes,
} from "../../../src/domain/scheduler/runs";
import { type TickInput, planSchedulerTick, quietUntil } from "../../../src/domain/scheduler/tick";
import { refreshMerges, signalFailureOutcome, storeAdoptedSignals, storeSignalIssues } from "../../../src/domain/scheduler/refresh";
import { renderStored } from "../../../src/i18n/stored_text";

const at = (text: string) => Date.parse(text);
// Monday 2025-03-10: 11:00 EDT is 15:00Z.
const T11 = "2025-03-10T15:00:00.000Z";
const T1102 = "2025-03-10T15:02:00.000Z";
const FRIDAY = "2025-03-07T16:00:00.000Z";

const allocation = (strategyId: string, scheduledTime = "11:00", extra: Partial<ScheduledAllocation> = {}): ScheduledAllocation => ({
  strategyId,
  allocationPercent: 20,
  enabled: true,
  scheduledTime,
  executionSession: "regular",
  automationEnabled: true,
  ...extra,
});

function tick(overrides: Partial<TickInput> = {}): TickInput {
  return {
    now: at("2025-03-10T15:03:00Z"),
    deviceNow: at("2025-03-10T15:03:00Z"),
    locale: "en",
    brokerType: "ibkr",
    brokerConnected: true,
    allocations: [allocation("alpha"), allocation("beta"), allocation("gamma", "11:02")],
    latestSignals: {},
    lastActivationBoundaries: { alpha: FRIDAY, beta: FRIDAY, gamma: FRIDAY },
    executableStrategyIds: new Set(["alpha", "beta", "gamma"]),
    outcomes: [],
    intents: [],
    failedBeforeSubmission: () => false,
    localAccountHash: "ibkr_0123456789abcdef01234567",
    accountUnresolved: false,
    preparing: false,
    approval: null,
    killSwitch: null,
    adoptedPayloadHashes: [],
    throttle: new Map(),
    ...overrides,
  };
}

const outcome = (boundaryIds: string[], status: AutomaticRunOutcome["status"], broker: "ibkr" | "longbridge" = "ibkr"): AutomaticRunOutcome => ({
  id: `${broker}:${boundaryIds.join("|")}`,
  brokerType: broker,
  boundaryIds,
  strategyIds: boundaryIds.map((k) => k.split("@")[0]!),
  status,
  recordedAt: "2025-03-10T15:01:00.000Z",
  message: "m",
  gateIds: [],
});

describe("the scheduler tick", () => {
  it("prepares two strategies of one instant as one group before the later instant", () => {
    const plan = planSchedulerTick(tick());
    expect(plan.preparation).toMatchObject({
      brokerType: "ibkr",
      boundaryIds: [`alpha@${T11}`, `beta@${T11}`],
      firstAttempt: true,
    });
    expect(plan.preparation!.allocations.map((a) => a.strategyId)).toEqual(["alpha", "beta"]);
    expect(plan.record.map((r) => [r.outcome.status, r.auditLevel, r.outcome.message])).toEqual([
      ["preparing", "info", "Refreshing signals, verifying signatures, and checking the broker account"],
    ]);
    expect(plan.throttle.get(`alpha@${T11}|beta@${T11}`)).toBe(at("2025-03-10T15:03:00Z"));
  });

  it("takes the later group once the earlier one is settled, and not while it is only blocked", () => {
    const blocked = planSchedulerTick(tick({ outcomes: [outcome([`alpha@${T11}`, `beta@${T11}`], "blocked")] }));
    expect(blocked.preparation?.boundaryIds).toEqual([`alpha@${T11}`, `beta@${T11}`]);
    for (const status of ["submitted", "skipped", "no_trade"] as const) {
      const plan = planSchedulerTick(tick({ outcomes: [outcome([`alpha@${T11}`, `beta@${T11}`], status)] }));
      expect(plan.preparation?.boundaryIds).toEqual([`gamma@${T1102}`]);
    }
    // Another broker's outcome settles nothing here.
    const other = planSchedulerTick(tick({ outcomes: [outcome([`alpha@${T11}`, `beta@${T11}`], "submitted", "longbridge")] }));
    expect(other.preparation?.boundaryIds).toEqual([`alpha@${T11}`, `beta@${T11}`]);
  });

  it("skips a group that already has an intent for this account, unless it failed before submission", () => {
    const scheduledAt = `alpha@${T11}|beta@${T11}`;
    const next = (intent: { scheduledAt: string; localAccountHash?: string }, failed = false) =>
      planSchedulerTick(tick({ intents: [intent], failedBeforeSubmission: () => failed })).preparation?.boundaryIds[0];
    expect(next({ scheduledAt, localAccountHash: "ibkr_0123456789abcdef01234567" })).toBe(`gamma@${T1102}`);
    expect(next({ scheduledAt })).toBe(`gamma@${T1102}`);
    expect(next({ scheduledAt, localAccountHash: "ibkr_ffffffffffffffffffffffff" })).toBe(`alpha@${T11}`);
    expect(next({ scheduledAt }, true)).toBe(`alpha@${T11}`);
  });

  it("records a missed instant as the last boundary with a skipped outcome and never runs it", () => {
    const plan = planSchedulerTick(tick({ now: at("2025-03-10T15:05:00.001Z"), allocations: [allocation("alpha")] }));
    expect(plan.boundaryUpdates).toEqual({ alpha: T11 });
    expect(plan.record).toEqual([
      {
        auditLevel: "warn",
        outcome: {
          brokerType: "ibkr",
          boundaryIds: [`alpha@${T11}`],
          strategyIds: ["alpha"],
          status: "skipped",
          message: "Not executed: the automatic execution window was missed and no backfill will be submitted",
          text: { key: "scheduler.missed" },
          gateIds: ["schedule"],
        },
      },
    ]);
    expect(renderStored(plan.record[0]!.outcome.text!, "zh-CN")).toBe("未执行：已错过本次自动执行窗口，系统不会补单");
    expect(plan.preparation).toBeNull();
  });

  it("still prepares exactly at the end of the grace", () => {
    const plan = planSchedulerTick(tick({ now: at("2025-03-10T15:05:00Z"), allocations: [allocation("alpha")] }));
    expect(plan.preparation?.boundaryIds).toEqual([`alpha@${T11}`]);
  });

  it("skips, in Chinese, an instant that passed before the strategy was resumed", () => {
    const plan = planSchedulerTick(
      tick({ locale: "zh-CN", allocations: [allocation("alpha", "11:00", { resumedAt: "2025-03-10T15:02:00.000Z" })] }),
    );
    expect(plan.record.map((r) => [r.outcome.status, r.outcome.message])).toEqual([
      ["skipped", "未执行：已错过本次自动执行窗口，系统不会补单"],
    ]);
    expect(plan.preparation).toBeNull();
  });

  it.each([
    ["refused after its preflight recorded the instant", [outcome([`alpha@${T11}`], "blocked")], [], true],
    ["cut short by a reload while it was being prepared", [outcome([`alpha@${T11}`], "preparing")], [], true],
    ["whose intent failed before anything was sent", [], [{ scheduledAt: `alpha@${T11}` }], true],
    // The baseline of a new allocation, or a schedule edit: nothing was attempted there.
    ["recorded without an attempt", [], [], false],
    ["settled already, its failed intent notwithstanding", [outcome([`alpha@${T11}`], "skipped")], [{ scheduledAt: `alpha@${T11}` }], false],
  ] as const)("prepares again, within its grace, an instant recorded and %s: %s", (_what, outcomes, intents, prepares) => {
    const input = { allocations: [allocation("alpha")], lastActivationBoundaries: { alpha: T11 }, outcomes: [...outcomes], intents: [...intents], failedBeforeSubmission: () => true };
    const plan = planSchedulerTick(tick(input));
    expect(plan.preparation?.boundaryIds ?? null).toEqual(prepares ? [`alpha@${T11}`] : null);
    if (!prepares) expect(plan.record).toEqual([]);
    const late = planSchedulerTick(tick({ ...input, now: at("2025-03-10T15:05:00.001Z") }));
    expect(late.preparation).toBeNull();
    expect(late.record).toEqual([]);
  });

  describe("an attempted instant whose grace ends", () => {
    const refused = { ...outcome([`alpha@${T11}`, `beta@${T11}`], "blocked"), message: "Not executed: IBKR is not connected", text: { key: "scheduler.disconnected", args: ["IBKR"] }, gateIds: ["broker"] };
    const after = at("2025-03-10T15:05:00.001Z");

    it("keeps its refusal as the instant's outcome, settled, and is never called missed", () => {
      // Refused before its preflight, the instant was never recorded: the tick now skips it.
      const plan = planSchedulerTick(tick({ now: after, allocations: [allocation("alpha"), allocation("beta")], outcomes: [refused] }));
      expect(plan.settle.map((s) => s.id)).toEqual([refused.id]);
      expect(plan.boundaryUpdates).toEqual({ alpha: T11, beta: T11 });
      expect(plan.record).toEqual([]);
      expect(settleOutcomes([refused], plan.settle)).toEqual([{ ...refused, status: "skipped" }]);
      expect(isMissedWindow({ ...refused, status: "skipped" })).toBe(false);
      // Settled: the next tick has nothing left to do until tomorrow.
      const settled = tick({ now: after + 1000, allocations: [allocation("alpha"), allocation("beta")], outcomes: settleOutcomes([refused], plan.settle), lastActivationBoundaries: { alpha: T11, beta: T11 } });
      expect(planSchedulerTick(settled).settle).toEqual([]);
      expect(quietUntil(settled)).toBe(at("2025-03-11T15:00:00.000Z"));
    });

    // Ended by the preparation: settled at once, and the instant never recorded where no verified
    // target came back, so the tick skips it once the grace has passed.
    it.each([
      ["no verified target", "signal", { key: "run.verifiedTargetsMissing", args: [["Beta"]] }],
      ["no authorization", "authorization", { key: "run.authorizationMissing" }],
      ["no safety switch state", "kill-switch", { key: "run.killSwitchUnavailable" }],
    ])("a run ended for %s keeps that refusal past its grace, in one step or in ticks", (_what, gate, text) => {
      const ended = { ...outcome([`beta@${T11}`], "skipped"), message: "Not executed: …", text, gateIds: [gate] };
      const inputs = { allocations: [allocation("beta")], outcomes: [ended] };
      for (const now of [at("2025-03-10T15:05:00.001Z"), at("2025-03-10T15:25:00Z")]) {
        const plan = planSchedulerTick(tick({ ...inputs, now }));
        expect(plan.boundaryUpdates).toEqual({ beta: T11 });
        expect(plan.record).toEqual([]);
        expect(plan.settle).toEqual([]);
      }
    });

    it("an instant with no attempt is the one called missed", () => {
      const plan = planSchedulerTick(tick({ now: after, allocations: [allocation("alpha")] }));
      expect(plan.settle).toEqual([]);
      expect(isMissedWindow(plan.record[0]!.outcome as never)).toBe(true);
    });

    it("a preparation left open (the page reloaded during it) says that it ended before any order, in the page's language", () => {
      const open = { ...outcome([`alpha@${T11}`], "preparing"), text: { key: "scheduler.preparing" } };
      const plan = planSchedulerTick(tick({ now: after, locale: "zh-CN", allocations: [allocation("alpha")], lastActivationBoundaries: { alpha: T11 }, outcomes: [open] }));
      const [settled] = settleOutcomes([open], plan.settle);
      expect(settled).toMatchObject({ status: "skipped", message: "未执行：本次运行在提交任何订单前已结束", text: { key: "scheduler.unfinished" } });
      expect(renderStored(settled!.text!, "en")).toBe("Not executed: the run ended before any order was submitted");
    });

    it("is left open while a preparation runs, and while its group has an intent beyond a clean failure", () => {
      const input = { now: after, allocations: [allocation("alpha"), allocation("beta")], lastActivationBoundaries: { alpha: T11, beta: T11 }, outcomes: [refused] };
      expect(planSchedulerTick(tick({ ...input, preparing: true })).settle).toEqual([]);
      const running = { intents: [{ scheduledAt: `alpha@${T11}|beta@${T11}` }] };
      expect(planSchedulerTick(tick({ ...input, ...running })).settle).toEqual([]);
      expect(quietUntil(tick({ ...input, ...running }))).toBe(at("2025-03-11T15:00:00.000Z"));
      expect(planSchedulerTick(tick({ ...input, ...running, failedBeforeSubmission: () => true })).settle.map((s) => s.id)).toEqual([refused.id]);
    });

    it("the ticks within the grace are not quiet past its end", () => {
      // Refused at its instant and not retried yet (another group's preparation runs): the
      // stretch after the retry window ends where the refusal is to be settled.
      const input = tick({ now: at("2025-03-10T15:03:00Z"), allocations: [allocation("alpha", "11:00", { paused: true })], outcomes: [{ ...refused, boundaryIds: [`alpha@${T11}`], id: `ibkr:alpha@${T11}` }] });
      expect(quietUntil(input)).toBe(at("2025-03-10T15:05:00.001Z"));
      expect(planSchedulerTick({ ...input, now: at("2025-03-10T15:05:00.001Z") }).settle).toHaveLength(1);
    });

    it.each([
      ["refused before its instant was recorded", FRIDAY, true],
      ["refused after its preflight recorded it", T11, false],
    ])("a strategy resumed within the grace of its instant, %s, does not run it and keeps the refusal", (_what, last, settlesNow) => {
      const mine = { ...refused, boundaryIds: [`alpha@${T11}`], strategyIds: ["alpha"], id: `ibkr:alpha@${T11}` };
      const plan = planSchedulerTick(tick({ allocations: [allocation("alpha", "11:00", { resumedAt: T1102 })], lastActivationBoundaries: { alpha: last }, outcomes: [mine] }));
      expect(plan.preparation).toBeNull();
      expect(plan.record).toEqual([]);
      // Skipped at once, or left open until its grace ends.
      expect(plan.settle.map((s) => s.id)).toEqual(settlesNow ? [mine.id] : []);
    });
  });

  it.each([
    ["an unavailable strategy", { executableStrategyIds: new Set(["alpha", "gamma"]) }, ["strategy"],
      "Not executed: strategies are currently unavailable (beta)", "未执行：策略当前不可执行（beta）"],
    ["an unresolved batch", { accountUnresolved: true }, ["execution"],
      "Not executed: a previous broker execution still requires reconciliation", "未执行：账户仍有上一笔券商执行待核对"],
    ["a disconnected broker", { brokerConnected: false }, ["broker"],
      "Not executed: IBKR is not connected", "未执行：IBKR 未连接"],
    ["a disconnected Longbridge", { brokerConnected: false, brokerType: "longbridge" as const,
      allocations: [allocation("alpha", "11:00", { brokerType: "longbridge" })] }, ["broker"],
      "Not executed: Longbridge is not connected", "未执行：Longbridge 未连接"],
  ])("refuses %s with its gate and message in both languages", (_what, overrides, gateIds, en, zh) => {
    for (const [locale, message] of [["en", en], ["zh-CN", zh]] as const) {
      const plan = planSchedulerTick(tick({ ...overrides, locale }));
      expect(plan.preparation).toBeNull();
      expect(plan.record.at(-1)!.outcome).toMatchObject({ status: "blocked", gateIds, message });
    }
  });

  it("records 'preparing' and starts nothing while a preparation runs", () => {
    const plan = planSchedulerTick(tick({ preparing: true }));
    expect(plan.preparation).toBeNull();
    expect(plan.record.map((r) => [r.outcome.status, r.auditLevel])).toEqual([["preparing", "info"]]);
  });

  it("prepares one group at most every 30 seconds", () => {
    const key = `alpha@${T11}|beta@${T11}`;
    const now = at("2025-03-10T15:03:00Z");
    const within = planSchedulerTick(tick({ throttle: new Map([[key, now - 29_999]]) }));
    expect(within.preparation).toBeNull();
    expect(within.record).toEqual([]);
    const after = planSchedulerTick(tick({ throttle: new Map([[key, now - 30_000], ["old", now - 86_400_001]]) }));
    expect(after.preparation?.firstAttempt).toBe(false);
    expect([...after.throttle.keys()]).toEqual([key]);
  });

  it("leaves a still-approved prepared run to the automatic run", () => {
    const approval = {
      accountHash: "ibkr_0123456789abcdef01234567",
      boundaryIds: [`alpha@${T11}`, `beta@${T11}`],
      gateFingerprint: "missing",
      intentId: "intent_0000abcd",
      signalPayloadHashes: ["b", "a"],
      verifiedAt: at("2025-03-10T15:02:20Z"),
    };
    const ready = planSchedulerTick(tick({ approval, adoptedPayloadHashes: ["a", "b"] }));
    expect(ready.approvedRunReady).toBe(true);
    expect(ready.preparation).toBeNull();
    // 45 seconds on the device clock, whatever the service offset.
    const stale = planSchedulerTick(tick({ approval, adoptedPayloadHashes: ["a", "b"], deviceNow: at("2025-03-10T15:03:05.001Z") }));
    expect(stale.approvedRunReady).toBe(false);
    expect(stale.preparation).not.toBeNull();
  });

  it("reports an allocation whose time cannot be read and schedules the others", () => {
    const plan = planSchedulerTick(tick({ allocations: [allocation("alpha"), allocation("broken", "7pm")] }));
    expect(plan.record[0]!.outcome).toMatchObject({
      boundaryIds: ["broken@7pm"],
      status: "blocked",
      gateIds: ["schedule"],
      message: "Not executed: the execution time of broken cannot be read (7pm); other strategies are scheduled as usual",
    });
    expect(plan.preparation?.boundaryIds).toEqual([`alpha@${T11}`]);
  });

  it("works on the active broker's enabled allocations with a positive share only", () => {
    const plan = planSchedulerTick(
      tick({
        allocations: [
          allocation("alpha", "11:00", { brokerType: "longbridge" }),
          allocation("beta", "11:00", { enabled: false }),
          allocation("gamma", "11:02", { allocationPercent: 0 }),
          allocation("delta"),
        ],
        lastActivationBoundaries: { alpha: FRIDAY, beta: FRIDAY, gamma: FRIDAY, delta: FRIDAY },
        executableStrategyIds: new Set(["alpha", "beta", "gamma", "delta"]),
      }),
    );
    expect(plan.preparation?.boundaryIds).toEqual([`delta@${T11}`]);
  });

  it("retries a group whose signal service timed out within the grace, and settles one whose signal failed", () => {
    const group = [`alpha@${T11}`];
    const timedOut = signalFailureOutcome(["Alpha"], ["Request timed out after 10s"], "en");
    expect(timedOut.status).toBe("blocked");
    const first = planSchedulerTick(tick({ allocations: [allocation("alpha")] }));
    const recorded = recordAutomaticRunOutcome([], {
      brokerType: "ibkr", boundaryIds: group, strategyIds: ["alpha"], status: timedOut.status, message: timedOut.message, gateIds: ["signal"],
    }, at("2025-03-10T15:03:05Z")).outcomes;
    const retry = planSchedulerTick(
      tick({ now: at("2025-03-10T15:03:30Z"), allocations: [allocation("alpha")], outcomes: recorded, throttle: first.throttle }),
    );
    expect(retry.preparation?.boundaryIds).toEqual(group);

    const failed = signalFailureOutcome(["Alpha"], ["strategy is not entitled"], "en");
    expect(failed.status).toBe("skipped");
    const settled = recordAutomaticRunOutcome([], {
      brokerType: "ibkr", boundaryIds: group, strategyIds: ["alpha"], status: failed.status, message: failed.message, gateIds: ["signal"],
    }, at("2025-03-10T15:03:05Z")).outcomes;
    const after = planSchedulerTick(
      tick({ now: at("2025-03-10T15:03:30Z"), allocations: [allocation("alpha")], outcomes: settled, throttle: first.throttle }),
    );
    expect(after.preparation).toBeNull();
  });
});

describe("the quiet ticks between instants", () => {
  const empty = (input: TickInput) => {
    const plan = planSchedulerTick(input);
    return plan.record.length === 0 && plan.settle.length === 0 && plan.preparation === null && Object.keys(plan.boundaryUpdates).length === 0 && !plan.approvedRunReady;
  };
  const TUESDAY_11 = "2025-03-11T15:00:00.000Z";
  it.each([
    ["run today: quiet until tomorrow's instant", { now: at("2025-03-10T15:10:00Z"), allocations: [allocation("alpha")], lastActivationBoundaries: { alpha: T11 } }, TUESDAY_11],
    ["before today's instant", { now: at("2025-03-10T14:58:00Z"), allocations: [allocation("alpha")], lastActivationBoundaries: { alpha: FRIDAY } }, T11],
    // The clock stepped back after a refused attempt at the instant: it is tried again when it comes.
    ["attempted and recorded ahead of its instant", { now: at("2025-03-10T14:58:00Z"), allocations: [allocation("alpha")], lastActivationBoundaries: { alpha: T11 }, outcomes: [outcome([`alpha@${T11}`], "blocked")] }, T11],
    // A baseline or a schedule edit recorded the instant inside its grace: it is never run.
    ["recorded within its grace without an attempt", { now: at("2025-03-10T15:02:00Z"), allocations: [allocation("alpha")], lastActivationBoundaries: { alpha: T11 } }, TUESDAY_11],
    ["two instants: the earlier one", { now: at("2025-03-10T14:58:00Z"), allocations: [allocation("alpha"), allocation("gamma", "11:02")], lastActivationBoundaries: { alpha: FRIDAY, gamma: "2025-03-07T16:02:00.000Z" } }, T11],
    // Just after a run, still within the grace of its instant: the group is settled.
    ["run a minute ago and settled: quiet until tomorrow's instant", { now: at("2025-03-10T15:01:00Z"), allocations: [allocation("alpha")], lastActivationBoundaries: { alpha: T11 }, outcomes: [outcome([`alpha@${T11}`], "submitted")] }, TUESDAY_11],
    ["skipped within its grace", { now: at("2025-03-10T15:02:00Z"), allocations: [allocation("alpha")], lastActivationBoundaries: { alpha: T11 }, outcomes: [outcome([`alpha@${T11}`], "skipped")] }, TUESDAY_11],
    ["an intent for the group within its grace", { now: at("2025-03-10T15:02:00Z"), allocations: [allocation("alpha")], lastActivationBoundaries: { alpha: T11 }, intents: [{ scheduledAt: `alpha@${T11}` }] }, TUESDAY_11],
  ] as const)("%s", (_what, overrides, until) => {
    const input = tick(overrides as Partial<TickInput>);
    const quiet = quietUntil(input);
    if (until === null) {
      expect(quiet).toBeNull();
      expect(empty(input)).toBe(false);
      return;
    }
    expect(quiet).toBe(at(until));
    // Every tick before it decides nothing; the one at it does.
    for (let now = input.now; now < quiet!; now += Math.max(1, Math.floor((quiet! - input.now) / 97))) expect(empty(tick({ ...input, now, deviceNow: now }))).toBe(true);
    expect(empty(tick({ ...input, now: quiet! - 1, deviceNow: quiet! - 1 }))).toBe(true);
    expect(empty(tick({ ...input, now: quiet!, deviceNow: quiet! }))).toBe(false);
  });

  it.each([
    ["a due instant", { allocations: [allocation("alpha")], lastActivationBoundaries: { alpha: FRIDAY } }],
    ["a preparation of a recorded boundary left open within its grace", { allocations: [allocation("alpha")], lastActivationBoundaries: { alpha: T11 }, outcomes: [outcome([`alpha@${T11}`], "preparing")] }],
    ["a group within its grace only blocked so far", { allocations: [allocation("alpha")], lastActivationBoundaries: { alpha: T11 }, outcomes: [outcome([`alpha@${T11}`], "blocked")] }],
    ["a group within its grace whose intent failed before submission", { allocations: [allocation("alpha")], lastActivationBoundaries: { alpha: T11 }, intents: [{ scheduledAt: `alpha@${T11}` }], failedBeforeSubmission: () => true }],
    ["a group within its grace settled on another account", { allocations: [allocation("alpha")], lastActivationBoundaries: { alpha: T11 }, outcomes: [outcome([`alpha@${T11}`], "blocked")], intents: [{ scheduledAt: `alpha@${T11}`, localAccountHash: "ibkr_ffffffffffffffffffffffff" }] }],
    ["an open outcome whose grace has ended", { now: at("2025-03-10T15:06:00Z"), allocations: [allocation("alpha")], lastActivationBoundaries: { alpha: T11 }, outcomes: [outcome([`alpha@${T11}`], "blocked")] }],
    ["an instant missed", { now: at("2025-03-10T15:06:00Z"), allocations: [allocation("alpha")], lastActivationBoundaries: { alpha: FRIDAY } }],
    ["an unreadable time", { allocations: [allocation("alpha", "25:00")], lastActivationBoundaries: {} }],
  ] as const)("is never quiet with %s", (_what, overrides) => {
    const input = tick(overrides as Partial<TickInput>);
    expect(quietUntil(input)).toBeNull();
    expect(empty(input)).toBe(false);
  });

  it("stays quiet for good when no allocation takes part, and planning agrees", () => {
    const input = tick({ allocations: [allocation("alpha", "11:00", { paused: true }), allocation("beta", "11:00", { automationEnabled: false })] });
    expect(quietUntil(input)).toBe(Infinity);
    for (const now of [input.now, at("2025-03-11T15:00:00Z"), at("2025-03-12T15:03:00Z")]) expect(empty(tick({ ...input, now, deviceNow: now }))).toBe(true);
  });
});

describe("signal failure outcomes", () => {
  it.each([
    ["Request timed out", "blocked",
      "Not executed: the strategy signal service timed out (Alpha, Beta). Cached signals were not used; the app will retry within the five-minute window.",
      "未执行：策略信号服务请求超时（Alpha、Beta）。未使用缓存信号下单；系统会在本次 5 分钟窗口内自动重试"],
    ["TypeError: Failed to fetch", "blocked",
      "Not executed: the strategy signal service is unreachable (Alpha, Beta). Cached signals were not used; the app will retry within the five-minute window.",
      "未执行：无法连接策略信号服务（Alpha、Beta）。未使用缓存信号下单；系统会在本次 5 分钟窗口内自动重试"],
    ["Load failed", "blocked",
      "Not executed: the strategy signal service is unreachable (Alpha, Beta). Cached signals were not used; the app will retry within the five-minute window.",
      "未执行：无法连接策略信号服务（Alpha、Beta）。未使用缓存信号下单；系统会在本次 5 分钟窗口内自动重试"],
    ["no active signal", "skipped",
      "Not executed: due strategy signal refresh failed (Alpha, Beta): no active signal",
      "未执行：到点策略信号刷新失败（Alpha、Beta）：no active signal"],
  ])("%s → %s", (reason, status, en, zh) => {
    const english = signalFailureOutcome(["Alpha", "Beta"], [reason, reason], "en");
    expect(english).toMatchObject({ status, message: en });
    expect(signalFailureOutcome(["Alpha", "Beta"], [reason], "zh-CN")).toMatchObject({ status, message: zh });
    // Kept with its facts, the English outcome reads in Chinese on the Chinese page.
    expect(renderStored(english.text, "zh-CN")).toBe(zh);
  });

  it("names the reverification and leaves out absent reasons", () => {
    expect(signalFailureOutcome(["Alpha"], [], "en", true).message).toBe(
      "Not executed: adopted strategy signal reverification failed (Alpha)",
    );
  });
});

describe("storing refreshed signals", () => {
  const held = { fixed: "held-fixed", pre: "held-pre" };
  it("merges a pre-close refresh so the fixed-time allocations keep their adopted signals", () => {
    const merge = refreshMerges("automatic", true);
    expect(merge).toBe(true);
    expect(storeAdoptedSignals(held, { pre: "new-pre" }, ["pre"], merge)).toEqual({ fixed: "held-fixed", pre: "new-pre" });
  });

  it("replaces on a full automatic or manual refresh, keeping a held signal the refresh did not renew", () => {
    expect(refreshMerges("automatic")).toBe(false);
    expect(refreshMerges("manual")).toBe(false);
    expect(refreshMerges("scheduled_preflight")).toBe(true);
    expect(storeAdoptedSignals(held, { pre: undefined }, ["pre"], false)).toEqual({ pre: "held-pre" });
  });

  it("merges or replaces issues per refreshed id", () => {
    const issues = { fixed: "old fixed issue", pre: "old pre issue" };
    expect(storeSignalIssues(issues, {}, ["pre"], true)).toEqual({ fixed: "old fixed issue" });
    expect(storeSignalIssues(issues, { pre: "new" }, ["pre"], true)).toEqual({ fixed: "old fixed issue", pre: "new" });
    expect(storeSignalIssues(issues, { pre: "new" }, ["pre"], false)).toEqual({ pre: "new" });
  });
});

describe("groups, deadlines and approvals", () => {
  it("groups keys by instant, drops unreadable ones and takes the earliest unsettled group", () => {
    const keys = [`b@${T1102}`, "x@not-a-time", `z@${T11}`, `a@${T11}`];
    expect(selectDueBoundaryGroup(keys, [], undefined, new Set(), () => false)).toEqual([`a@${T11}`, `z@${T11}`]);
    expect(selectDueBoundaryGroup(keys, [], undefined, new Set([`a@${T11}|z@${T11}`]), () => false)).toEqual([`b@${T1102}`]);
    expect(selectDueBoundaryGroup(["x@not-a-time"], [], undefined, new Set(), () => false)).toEqual([]);
  });

  it("keeps the strategy id up to the last '@'", () => {
    const plan = planSchedulerTick(
      tick({ allocations: [allocation("team@desk")], lastActivationBoundaries: { "team@desk": FRIDAY }, executableStrategyIds: new Set(["team@desk"]) }),
    );
    expect(plan.preparation?.allocations.map((a) => a.strategyId)).toEqual(["team@desk"]);
  });

  it("sets the signal deadline to the earliest instant plus the grace", () => {
    expect(boundaryGroupDeadline([`b@${T1102}`, `a@${T11}`])).toBe("2025-03-10T15:05:00.000Z");
    expect(boundaryGroupDeadline([])).toBeNull();
    expect(boundaryGroupDeadline([`a@${T11}`, "b@later"])).toBeNull();
  });

  it("fingerprints the kill switch with sorted lists in a fixed key order", () => {
    expect(gateFingerprint(null)).toBe("missing");
    expect(
      gateFingerprint({ revokedSignalIds: ["s2", "s1"], minClientVersion: "0.2.0", globalExecutionDisabled: false, disabledStrategyIds: ["b", "a"] }),
    ).toBe('{"disabledStrategyIds":["a","b"],"globalExecutionDisabled":false,"minClientVersion":"0.2.0","revokedSignalIds":["s1","s2"]}');
  });

  it("holds an approval to its account, fingerprint, intent, payload hashes, age and keys", () => {
    const approval = { accountHash: "h", boundaryIds: ["a@1", "b@1"], gateFingerprint: "f", intentId: "i", signalPayloadHashes: ["y", "x"], verifiedAt: 1000 };
    const valid = (changes: Partial<{ hash: string; keys: string[]; fp: string; intent: string; hashes: string[]; now: number }> = {}) =>
      isApprovalValid(approval, changes.hash ?? "h", changes.keys ?? ["a@1"], changes.fp ?? "f", changes.intent ?? "i",
        changes.hashes ?? ["x", "y"], 45_000, changes.now ?? 46_000);
    expect(valid()).toBe(true);
    expect(valid({ now: 46_001 })).toBe(false);
    expect(valid({ now: 999 })).toBe(false);
    expect(valid({ hash: "other" })).toBe(false);
    expect(valid({ fp: "missing" })).toBe(false);
    expect(valid({ intent: "j" })).toBe(false);
    expect(valid({ hashes: ["x"] })).toBe(false);
    expect(valid({ hashes: ["x", "z"] })).toBe(false);
    expect(valid({ keys: ["a@1", "c@1"] })).toBe(false);
    expect(isApprovalValid(approval, "", ["a@1"], "f", "i", ["x", "y"], 45_000, 46_000)).toBe(false);
  });
});

describe("recording outcomes", () => {
  const input = {
    brokerType: "ibkr" as const,
    boundaryIds: [`z@${T11}`, `a@${T11}`],
    strategyIds: ["z", "a"],
    status: "blocked" as const,
    message: "Not executed: IBKR is not connected",
    gateIds: ["broker"],
  };
  const now = at("2025-03-10T15:03:00Z");

  it("logs a change once: one run-log entry per strategy and an audit event", () => {
    const first = recordAutomaticRunOutcome([], input, now);
    expect(first.outcome.id).toBe(`ibkr:a@${T11}|z@${T11}`);
    expect(first.runLogs.map((r) => [r.strategyId, r.type, r.level, r.id])).toEqual([
      ["a", "execution_blocked", "error", `strategy_log_ibkr:a@${T11}|z@${T11}_execution_blocked_2025-03-10T15:03:00.000Z`],
      ["z", "execution_blocked", "error", `strategy_log_ibkr:a@${T11}|z@${T11}_execution_blocked_2025-03-10T15:03:00.000Z`],
    ]);
    expect(first.audit).toEqual({ message: input.message, level: "warn", at: "2025-03-10T15:03:00.000Z" });
    const repeat = recordAutomaticRunOutcome(first.outcomes, input, now + 5000);
    expect(repeat.changed).toBe(false);
    expect(repeat.runLogs).toEqual([]);
    expect(repeat.audit).toBeNull();
    expect(repeat.outcomes).toHaveLength(1);
    const other = recordAutomaticRunOutcome(repeat.outcomes, { ...input, gateIds: ["broker", "quotes"] }, now);
    expect(other.changed).toBe(true);
  });

  it("logs no_trade as a success entry and a skip without run-log entries", () => {
    expect(recordAutomaticRunOutcome([], { ...input, status: "no_trade" }, now, "info").runLogs[0]).toMatchObject({
      type: "execution_no_trade",
      level: "success",
    });
    const skipped = recordAutomaticRunOutcome([], { ...input, status: "skipped" }, now);
    expect(skipped.runLogs).toEqual([]);
    expect(skipped.audit).not.toBeNull();
  });

  it("keeps the newest 100 outcomes", () => {
    const stored = Array.from({ length: 101 }, (_, i) => outcome([`s${i}@${T11}`], "skipped"));
    const next = recordAutomaticRunOutcome(stored, input, now).outcomes;
    expect(next).toHaveLength(100);
    expect(next[0]!.id).toBe(`ibkr:a@${T11}|z@${T11}`);
    expect(next.at(-1)!.id).toBe(`ibkr:s98@${T11}`);
  });
});
