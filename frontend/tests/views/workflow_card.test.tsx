// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import type { AutomaticRunOutcome } from "../../src/state/local_state";
import { WorkflowCard } from "../../src/views/workspace/workflow";
import { allocation, fixtureModel, INTENTS } from "./fixture";
import { mount, type Mounted } from "./dom";

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

const outcome = (status: AutomaticRunOutcome["status"], gateIds: string[], message: string): AutomaticRunOutcome => ({
  id: "o1",
  brokerType: "ibkr",
  boundaryIds: ["us-momentum@2026-12-16T15:05:00.000Z"],
  strategyIds: ["us-momentum"],
  status,
  recordedAt: "2026-12-16T15:05:10Z",
  message,
  gateIds,
});

function workflow(o: AutomaticRunOutcome, fundsVisible = true) {
  const model = fixtureModel("en", { now: Date.parse("2026-12-16T15:06:00Z"), outcomes: [o] });
  mounted = mount(<WorkflowCard model={model} allocation={allocation("us-momentum", "US Momentum Rotation", 40)} fundsVisible={fundsVisible} />);
  return mounted;
}

describe("the workflow card's decision", () => {
  it("a refused run is never marked done, and one ended by a gate is labelled blocked, not skipped", () => {
    const cases: Array<[AutomaticRunOutcome, string, string]> = [
      [outcome("skipped", ["signal"], "Not executed: other strategies have no adopted target (beta)"), "Blocked", "refused"],
      [outcome("blocked", ["broker"], "Not executed: IBKR is not connected"), "Blocked", "refused"],
      [outcome("skipped", ["schedule"], "Scheduled instant passed"), "Skipped", "refused"],
      [outcome("submitted", [], "Submitted for broker execution: IBKR created 2 order(s)"), "Submitted", "ok"],
    ];
    for (const [o, label, decision] of cases) {
      const m = workflow(o);
      expect(m.$(".workflow-label").textContent, o.message).toBe(label);
      expect(m.$(".workflow-decision").dataset.decision, o.message).toBe(decision);
      mounted!.unmount();
      mounted = null;
    }
  });

  it("shows a kept outcome in the page's language, and never a tick while the next run will not go", () => {
    const kept = { ...outcome("blocked", ["broker"], "未执行：IBKR 未连接"), text: { key: "run.notConnected", args: ["IBKR"] } };
    expect(workflow(kept).$(".workflow-decision").textContent).toContain("Not executed: IBKR is not connected");
    mounted!.unmount();
    const down = fixtureModel("en", { connected: { ibkr: false, longbridge: false }, snapshot: null });
    mounted = mount(<WorkflowCard model={down} allocation={allocation("us-momentum", "US Momentum Rotation", 40)} />);
    expect(mounted.$(".workflow-decision").dataset.decision).toBe("held");
  });

  it("says a window was missed only when today's instant passed without a run", () => {
    // A strategy without a signal whose instant was recorded today (its run was refused): not missed.
    const recorded = fixtureModel("en", { now: Date.parse("2026-12-16T16:00:00Z"), adoptedSignals: {}, lastBoundaries: { "us-momentum": "2026-12-16T15:05:00.000Z" } });
    mounted = mount(<WorkflowCard model={recorded} allocation={allocation("us-momentum", "US Momentum Rotation", 40)} />);
    expect(mounted.root.textContent).not.toContain("This execution window was missed");
    mounted.unmount();
    const passed = fixtureModel("en", { now: Date.parse("2026-12-16T16:00:00Z"), adoptedSignals: {} });
    mounted = mount(<WorkflowCard model={passed} allocation={allocation("us-momentum", "US Momentum Rotation", 40)} />);
    expect(mounted.root.textContent).toContain("This execution window was missed");
  });

  it.each([
    ["en", "Running now", "Submitted", "1 of 2 orders sent", "will use"],
    ["zh-CN", "正在运行", "已提交", "已提交 1/2 笔订单", "将使用"],
  ] as const)("says the run runs while it sends, and promises no signal to a run that cannot go (%s)", (locale, runningLabel, submitted, progress, willUse) => {
    // The outcome is "submitted" from the first order on; the broker has not yet had them all.
    const o = outcome("submitted", [], "Submitted for broker execution: IBKR created 1 order(s)");
    const run = { ...INTENTS[0]!, id: "intent_run", status: "submitted" as const, scheduledAt: o.boundaryIds[0]!, children: [{ ...INTENTS[0]!.children[0]!, status: "submitted" as const }, { ...INTENTS[0]!.children[1]!, status: "planned" as const, brokerOrderId: undefined }] };
    const sending = fixtureModel(locale, { now: Date.parse("2026-12-16T15:06:00Z"), outcomes: [o], intents: [run], runningIntentId: "intent_run" });
    mounted = mount(<WorkflowCard model={sending} allocation={allocation("us-momentum", "US Momentum Rotation", 40)} fundsVisible />);
    expect(mounted.$(".workflow-label").textContent).toBe(runningLabel);
    expect(mounted.$(".workflow-decision").textContent).toContain(progress);
    expect(mounted.$(".workflow-decision").textContent).not.toContain(`${submitted}券商`);
    expect(mounted.$(".workflow-decision").textContent).not.toContain("Submitted for broker");
    mounted.unmount();
    // With the broker disconnected and no outcome yet, the decision is the cause, not a signal.
    const down = fixtureModel(locale, { connected: { ibkr: false, longbridge: false }, snapshot: null });
    mounted = mount(<WorkflowCard model={down} allocation={allocation("us-momentum", "US Momentum Rotation", 40)} />);
    expect(mounted.$(".workflow-decision").textContent).not.toContain(willUse);
    expect(mounted.$(".workflow-decision").textContent).toContain("IBKR");
  });

  it("hides the amounts of its message with the funds", () => {
    const m = workflow(outcome("blocked", ["cash"], "Not executed: Buys $10,000 exceed cash plus expected sell proceeds $7,000"), false);
    expect(m.$(".workflow-decision").textContent).toContain("Buys •••• exceed cash plus expected sell proceeds ••••");
  });
});
