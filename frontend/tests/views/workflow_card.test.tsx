// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import type { AutomaticRunOutcome } from "../../src/state/local_state";
import { WorkflowCard } from "../../src/views/workspace/workflow";
import { allocation, fixtureModel } from "./fixture";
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

  it("hides the amounts of its message with the funds", () => {
    const m = workflow(outcome("blocked", ["cash"], "Not executed: Buys $10,000 exceed cash plus expected sell proceeds $7,000"), false);
    expect(m.$(".workflow-decision").textContent).toContain("Buys •••• exceed cash plus expected sell proceeds ••••");
  });
});
