// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from "vitest";
import type { CatalogStrategy } from "../../src/types/service";
import { BrokerSettingsView, type BrokerSettingsProps } from "../../src/views/broker_settings";
import { SimulationView, type SimulationProps } from "../../src/views/simulation";
import { DiagnosticsView } from "../../src/views/diagnostics";
import { RiskSettingsView } from "../../src/views/risk_settings";
import { DEFAULT_RISK_LIMITS } from "../../src/domain/planner";
import type { DiagnosticsFile } from "../../src/views/diagnostics_model";
import { mount, type Mounted } from "./dom";

let mounted: Mounted | null = null;
afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

function brokerProps(edits: Array<[string, string | number]>, overrides: Partial<BrokerSettingsProps> = {}): BrokerSettingsProps {
  const noop = () => {};
  return {
    locale: "en",
    activeBroker: "ibkr",
    ibkrSnapshot: null,
    longbridgeSnapshot: null,
    ibkrConnected: false,
    longbridgeConnected: false,
    brokerBusy: false,
    connection: { host: "127.0.0.1", port: 4002, clientId: 92, account: "" },
    longbridgeAuthorized: false,
    pendingApplication: null,
    buildChannel: "production",
    gateway: null,
    selectBroker: noop,
    toggleBrokerConnection: noop,
    toggleLongbridgeConnection: noop,
    forgetLongbridgeAuthorization: noop,
    updateIbkrConnection: (field, value) => void edits.push([field, value]),
    ...overrides,
  };
}

describe("the connection fields", () => {
  it("commit on blur or Enter only, and an emptied number keeps the last valid value", () => {
    const edits: Array<[string, string | number]> = [];
    mounted = mount(<BrokerSettingsView {...brokerProps(edits)} />);
    mounted.type('input[name="port"]', "");
    expect(edits).toEqual([]);
    mounted.blur('input[name="port"]');
    expect(edits).toEqual([]);
    expect((mounted.$('input[name="port"]') as HTMLInputElement).value).toBe("4002");
    mounted.type('input[name="clientId"]', "0");
    mounted.key("Enter", 'input[name="clientId"]');
    expect(edits).toEqual([]);
    expect((mounted.$('input[name="clientId"]') as HTMLInputElement).value).toBe("92");
    mounted.type('input[name="port"]', "4001");
    mounted.key("Enter", 'input[name="port"]');
    mounted.type('input[name="account"]', "  DU42 ");
    mounted.blur('input[name="account"]');
    expect(edits).toEqual([
      ["port", 4001],
      ["account", "DU42"],
    ]);
  });

  it("shows the pending portfolio note and the button's state", () => {
    mounted = mount(<BrokerSettingsView {...brokerProps([], { brokerBusy: true, pendingApplication: { broker: "IBKR", count: 3 } })} />);
    expect(mounted.text()).toContain("After IBKR connects and loads the account, 3 strategies will apply automatically and the workspace will reopen.");
    const button = mounted.$('[data-name="ibkrConnect"]') as HTMLButtonElement;
    expect([button.textContent, button.disabled]).toEqual(["Connecting...", true]);
  });
});

const CATALOG = [
  { id: "a", name: "Alpha", market: "US_ETF", category: "Trend", cagr: 0.1 },
  { id: "b", name: "Beta", market: "US_ETF", category: "Income", cagr: 0.05 },
] as unknown as CatalogStrategy[];

const UP_DOWN = [
  { date: "2026-01-02", equityValue: 100 },
  { date: "2026-01-05", equityValue: 110 },
  { date: "2026-01-06", equityValue: 99 },
];

function simulationProps(overrides: Partial<SimulationProps> = {}): SimulationProps {
  return {
    locale: "en",
    catalog: CATALOG,
    catalogBusy: false,
    catalogMessage: "",
    research: { a: { busy: false, series: UP_DOWN }, b: { busy: false, series: UP_DOWN } },
    loadResearch: () => {},
    workspaceAllocations: [],
    readiness: "ready",
    brokerLabel: "IBKR",
    choiceNeeded: false,
    applyBusy: false,
    onApplyPortfolio: () => {},
    ...overrides,
  };
}

describe("the simulation view", () => {
  it("starts at 60/40, applies the recipe, and a cleared recipe stays cleared", () => {
    const applied: unknown[] = [];
    mounted = mount(<SimulationView {...simulationProps({ onApplyPortfolio: (items) => void applied.push(items) })} />);
    expect(mounted.$("[data-total]").textContent).toBe("100%");
    expect(mounted.$('[data-metric="totalReturn"] .metric-value').textContent).toBe("-1.00%");
    mounted.click('[data-name="applyPortfolio"]');
    expect(applied).toEqual([
      [
        { strategyId: "a", weightPercent: 60 },
        { strategyId: "b", weightPercent: 40 },
      ],
    ]);
    mounted.click('[data-name="clearWeights"]');
    mounted.rerender(<SimulationView {...simulationProps({ workspaceAllocations: [] })} />);
    expect(mounted.$("[data-total]").textContent).toBe("0%");
    expect(mounted.$('[data-result]').dataset.result).toBe("empty");
    expect((mounted.$('[data-name="applyPortfolio"]') as HTMLButtonElement).disabled).toBe(true);
  });

  it("cannot apply while a curve is loading or failed, or before sign-in", () => {
    const rows: Array<[string, Partial<SimulationProps>, string]> = [
      ["loading", { research: { a: { busy: true }, b: { busy: false, series: UP_DOWN } } }, "Loading published historical curves…"],
      ["failed", { research: { a: { busy: false, issue: "down" }, b: { busy: false, series: UP_DOWN } } }, "Some historical curves are unavailable."],
      // A loaded curve of one point: the state ends at once instead of loading for ever.
      ["too short", { research: { a: { busy: false, series: [{ date: "2026-12-14", equityValue: 100 }] }, b: { busy: false, series: UP_DOWN } } }, "has fewer than two published data points"],
      ["signed out", { readiness: "sign_in_required" }, "Sign in to Ventorel before applying this portfolio."],
    ];
    for (const [name, overrides, text] of rows) {
      mounted?.unmount();
      mounted = mount(<SimulationView {...simulationProps(overrides)} />);
      expect((mounted.$('[data-name="applyPortfolio"]') as HTMLButtonElement).disabled, name).toBe(true);
      expect(mounted.text(), name).toContain(text);
      if (name === "too short") expect(mounted.text()).not.toContain("Loading published historical curves…");
    }
  });

  it("labels the annual return beside each strategy's weight", () => {
    mounted = mount(<SimulationView {...simulationProps({ locale: "zh-CN" })} />);
    expect(mounted.$$('[data-meta="cagr"]').every((m) => m.textContent!.startsWith("年化 "))).toBe(true);
  });
});

describe("the support view", () => {
  it("exports the fixed file for a fixed clock and clears through its action", () => {
    const files: DiagnosticsFile[] = [];
    let cleared = 0;
    const events = [{ id: "e1", at: "2026-12-14T12:00:00.000Z", level: "info" as const, message: "Signed in" }];
    mounted = mount(
      <DiagnosticsView locale="en" events={events} intents={[]} now={() => Date.UTC(2026, 11, 14, 23, 59)} resetLocalRunState={() => void cleared++} download={(file) => void files.push(file)} />,
    );
    mounted.click('[data-name="exportReport"]');
    expect(files).toEqual([
      {
        name: "ventorel-diagnostics-2026-12-14.json",
        text: JSON.stringify({ exportedAt: "2026-12-14T23:59:00.000Z", events, intents: [] }, null, 2),
      },
    ]);
    mounted.click('[data-name="clearIntents"]');
    expect(cleared).toBe(1);
    expect(mounted.$('[data-note="events"]').textContent).toBe("Grouped by day. Showing the latest 1 matching events; exports include all 1.");
    mounted.type('input[name="eventSearch"]', "nothing like this");
    expect(mounted.text()).toContain("No matching events");
  });
  it("names its level filters in the page's language", () => {
    const props = { events: [], intents: [], now: () => 0, resetLocalRunState: () => {}, download: () => {} };
    mounted = mount(<DiagnosticsView locale="zh-CN" {...props} />);
    expect(mounted.$$(".segmented .segment").map((b) => b.textContent)).toEqual(["全部", "错误", "警告", "信息"]);
    mounted.unmount();
    mounted = mount(<DiagnosticsView locale="en" {...props} />);
    expect(mounted.$$(".segmented .segment").map((b) => b.textContent)).toEqual(["All", "Error", "Warn", "Info"]);
  });
});

describe("the local risk view", () => {
  it("says Ready to execute only when no gate blocks and no strategy's next run is held", () => {
    const props = {
      locale: "en" as const,
      riskLimits: DEFAULT_RISK_LIMITS,
      gates: [{ id: "auth" as const, label: "Authenticated session", status: "pass" as const, detail: "ok" }],
      updateRiskLimit: () => {},
      restoreAllocationLimit: () => {},
      openDiagnostics: () => {},
    };
    mounted = mount(<RiskSettingsView {...props} />);
    expect(mounted.$('[data-notice="gates-ready"]').textContent).toContain("Ready to execute");
    mounted.unmount();
    const held = "Alpha Momentum will not run: IBKR is disconnected. Reconnect IBKR. Next attempt Mar 9, 10:05 ET";
    mounted = mount(<RiskSettingsView {...props} heldRuns={[held]} />);
    expect(mounted.root.textContent).not.toContain("Ready to execute");
    expect(mounted.$('[data-notice="runs-held"]').textContent).toContain(held);
  });
});
