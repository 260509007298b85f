// @vitest-environment happy-dom
import { render } from "preact";
import { afterEach, describe, expect, it } from "vitest";
import { DeployDialog, PauseDialog, RemoveDialog, RunLogDialog } from "../../src/views/workspace/dialogs";
import type { DeployRequest, WorkspaceModel } from "../../src/views/workspace/model";
import { amounts, deployTimeRefusal, sessionHours } from "../../src/views/workspace/logic";
import { allocation, fixtureModel } from "./fixture";
import { buttonByText, mount, type Mounted } from "./dom";

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

function deploy(change: Partial<WorkspaceModel> = {}) {
  const model = fixtureModel("en", change);
  const deployed: DeployRequest[] = [];
  const view = (m: WorkspaceModel) => <DeployDialog model={m} onDeploy={(r) => deployed.push(r)} onClose={() => {}} onOpenBrokerSettings={() => {}} />;
  mounted = mount(view(model));
  return { m: mounted, deployed, rerender: (next: WorkspaceModel) => mounted!.rerender(view(next)) };
}

const confirmButton = (m: Mounted) => m.$('[data-action="confirm-deploy"]') as HTMLButtonElement;
const allocationInput = (m: Mounted) => m.$('input[name="allocation"]') as HTMLInputElement;

describe("the deploy dialog", () => {
  it("offers only executable strategies not yet on the broker and preselects the first of them", () => {
    const { m } = deploy();
    const picks = m.$$(".pick");
    const disabled = picks.filter((p) => (p as HTMLButtonElement).disabled).map((p) => p.dataset.strategy);
    expect(disabled).toEqual(["us-momentum", "dividend-core", "tech-leaders", "small-cap"]);
    expect(m.$('.pick[aria-selected="true"]').dataset.strategy).toBe("global-macro");
    expect(m.$('.pick[data-strategy="small-cap"]').textContent).toContain("Unavailable");
    expect(m.$('.pick[data-strategy="us-momentum"]').textContent).toContain("Already deployed");
  });

  it("searches over name and id", () => {
    const { m } = deploy();
    m.type('input[name="search"]', "MACRO");
    expect(m.$$(".pick").map((p) => p.dataset.strategy)).toEqual(["global-macro"]);
    m.type('input[name="search"]', "small-");
    expect(m.$$(".pick").map((p) => p.dataset.strategy)).toEqual(["small-cap"]);
    m.type('input[name="search"]', "nothing like it");
    expect(m.text()).toContain("No strategy matches the search.");
  });

  it("with 99.99 % allocated the most it offers is 0.01, and confirming stores 0.01", () => {
    const { m, deployed } = deploy({ allocations: [allocation("us-momentum", "US Momentum Rotation", 99.99)] });
    expect(allocationInput(m).max).toBe("0.01");
    expect(allocationInput(m).value).toBe("0.01");
    expect(m.text()).toContain("Unallocated now0.01%");
    expect(confirmButton(m).disabled).toBe(false);
    m.click(confirmButton(m));
    expect(deployed).toHaveLength(1);
    expect(deployed[0]!.allocationPercent).toBe(0.01);
  });

  it("with 100 % allocated it cannot be confirmed", () => {
    const { m, deployed } = deploy({ allocations: [allocation("us-momentum", "US Momentum Rotation", 100)] });
    expect(confirmButton(m).disabled).toBe(true);
    m.click(confirmButton(m));
    expect(deployed).toEqual([]);
  });

  it("keeps the allocation within [0.01, room]", () => {
    const { m } = deploy();
    for (const [typed, enabled] of [
      ["20", true],
      ["20.01", false],
      ["0.01", true],
      ["0.009", false],
      ["", false],
    ] as const) {
      m.type('input[name="allocation"]', typed);
      expect(confirmButton(m).disabled, `allocation ${typed}`).toBe(!enabled);
    }
  });

  it("follows the room down when another allocation takes it", () => {
    const { m, rerender } = deploy();
    m.type('input[name="allocation"]', "15");
    rerender(fixtureModel("en", { allocations: [allocation("us-momentum", "US Momentum Rotation", 95)] }));
    expect(allocationInput(m).value).toBe("5");
  });

  it("needs a connected broker and points to the broker settings otherwise", () => {
    const { m } = deploy({ connected: { ibkr: true, longbridge: false } });
    expect(m.root.querySelector('[data-note="broker-required"]')).toBeNull();
    m.click('[data-broker="longbridge"]');
    expect(m.$('[data-note="broker-required"]').textContent).toBe("Connect Longbridge before deploying a strategy.");
    expect(confirmButton(m).disabled).toBe(true);
  });

  it("refuses a time outside the chosen session before it can be confirmed", () => {
    const REFUSALS: Record<string, string> = {
      regular: "Choose a time inside the Regular session, 09:30 to 15:59 ET, before deploying.",
      pre_market: "Choose a time inside the Pre-market session, 04:00 to 09:29 ET, before deploying.",
      after_hours: "Choose a time inside the After-hours session, 16:00 to 19:59 ET, before deploying.",
    };
    const { m, deployed } = deploy();
    for (const [session, time, enabled] of [
      ["regular", "11:00", true],
      ["regular", "16:00", false],
      ["regular", "15:59", true],
      ["regular", "9:30", false],
      ["regular", "09:29", false],
      ["pre_market", "08:00", true],
      ["pre_market", "10:00", false],
      ["after_hours", "15:00", false],
      ["after_hours", "16:30", true],
    ] as const) {
      const select = m.$('select[name="session"]') as HTMLSelectElement;
      if (select.value !== session) {
        select.value = session;
        m.click(select); // keeps act() around the change below
        select.dispatchEvent(new Event("change", { bubbles: true }));
      }
      m.type('input[name="time"]', time);
      expect(confirmButton(m).disabled, `${session} ${time}`).toBe(!enabled);
      expect(m.$('[data-note="time"]').textContent, `${session} ${time}`).toBe(enabled ? "" : REFUSALS[session]);
    }
    m.click(confirmButton(m));
    expect(deployed[0]).toMatchObject({ executionSession: "after_hours", executionTiming: "fixed", scheduledTime: "16:30" });
  });

  it("gives the chosen session's hours when it refuses a time, in both languages", () => {
    expect(deployTimeRefusal("overnight", "en")).toBe("Choose a time inside the Overnight session, 20:00 to 03:49 ET, before deploying.");
    expect(deployTimeRefusal("regular", "zh-CN")).toBe("请先选择美股盘中时段内的时间（美东 09:30 至 15:59），再部署策略。");
    expect(deployTimeRefusal("after_hours", "zh-CN")).toBe("请先选择美股盘后时段内的时间（美东 16:00 至 19:59），再部署策略。");
    expect(sessionHours("pre_market")).toEqual({ first: "04:00", last: "09:29" });
  });

  it("stores the pre-close session as regular at 15:55 with the time locked", () => {
    const { m, deployed } = deploy();
    const select = m.$('select[name="session"]') as HTMLSelectElement;
    select.value = "regular_pre_close";
    m.click(select);
    select.dispatchEvent(new Event("change", { bubbles: true }));
    m.rerender(<DeployDialog model={fixtureModel("en")} onDeploy={(r) => deployed.push(r)} onClose={() => {}} onOpenBrokerSettings={() => {}} />);
    expect((m.$('input[name="time"]') as HTMLInputElement).disabled).toBe(true);
    m.click(confirmButton(m));
    expect(deployed[0]).toEqual({
      strategyId: "global-macro",
      strategyName: "Global Macro Balanced",
      broker: "ibkr",
      allocationPercent: 1,
      executionSession: "regular",
      executionTiming: "pre_close",
      scheduledTime: "15:55",
    });
  });
});

describe("the pause and remove dialogs", () => {
  const a = allocation("us-momentum", "US Momentum Rotation", 40);

  it("pause names the strategy and its allocation, and confirms only on the confirm button", () => {
    const calls: string[] = [];
    mounted = mount(<PauseDialog locale="en" allocation={a} onConfirm={() => calls.push("confirm")} onClose={() => calls.push("close")} />);
    expect(mounted.text()).toContain("US Momentum Rotation will keep receiving Ventorel signals");
    expect(mounted.text()).toContain("Allocation kept paused40.0%");
    expect(document.activeElement?.textContent).toBe("Cancel");
    mounted.key("Escape");
    expect(calls).toEqual(["close"]);
    mounted.click(buttonByText(mounted, "Pause strategy"));
    expect(calls).toEqual(["close", "confirm"]);
  });

  it("takes the focus and the keys in the task that shows it, before a key pressed next can reach the page behind", () => {
    const behind = document.createElement("button");
    const root = document.createElement("div");
    document.body.append(behind, root);
    behind.focus();
    const calls: string[] = [];
    try {
      // A plain render, not act(): only what runs in this task has run.
      render(<PauseDialog locale="en" allocation={a} onConfirm={() => calls.push("confirm")} onClose={() => calls.push("close")} />, root);
      expect(root.contains(document.activeElement)).toBe(true);
      document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      expect(calls).toEqual(["close"]);
    } finally {
      render(null, root);
      root.remove();
      behind.remove();
    }
  });

  it("remove shows the released allocation in Chinese and closes on a click outside", () => {
    const calls: string[] = [];
    mounted = mount(<RemoveDialog locale="zh-CN" allocation={a} onConfirm={() => calls.push("confirm")} onClose={() => calls.push("close")} />);
    expect(mounted.text()).toContain("移除后，US Momentum Rotation 将停止使用当前券商账户");
    expect(mounted.text()).toContain("释放的资金比例40.0%");
    const backdrop = mounted.$(".dialog-backdrop");
    mounted.click(mounted.$(".dialog"));
    backdrop.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    expect(calls).toEqual(["close"]);
    mounted.click(buttonByText(mounted, "确认移除"));
    expect(calls).toEqual(["close", "confirm"]);
  });
});

describe("the run log", () => {
  it("hides an order's limit price while the funds are hidden", () => {
    const entries = [{ id: "l1", at: "2026-12-15T15:05:00.000Z", type: "order_created", level: "info" as const, text: "Order · buy 3 SPY · Limit $400.10" }];
    const props = { locale: "en" as const, strategyId: "us-momentum", strategyName: "US Momentum Rotation", entries, intents: [], onClose: () => {} };
    mounted = mount(<RunLogDialog {...props} mask={amounts(false, "en").mask} />);
    expect(mounted.$(".log-text").textContent).toBe("Order · buy 3 SPY · Limit ••••");
    mounted.unmount();
    mounted = mount(<RunLogDialog {...props} mask={amounts(true, "en").mask} />);
    expect(mounted.$(".log-text").textContent).toBe("Order · buy 3 SPY · Limit $400.10");
  });
});
