// Scenes of the broker settings, simulation, catalog, risk and support views over fixed data.
import type { ComponentChildren } from "preact";
import type { Gate } from "../../src/domain/gates/gates";
import type { ExecutionIntent } from "../../src/domain/intents";
import { DEFAULT_RISK_LIMITS } from "../../src/domain/planner";
import type { Locale } from "../../src/i18n";
import type { AuditEvent } from "../../src/state/local_state";
import type { ManagedGatewayView } from "../../src/types/core";
import type { CatalogStrategy } from "../../src/types/service";
import { BrokerSettingsView, type BrokerSettingsProps } from "../../src/views/broker_settings";
import { CatalogView } from "../../src/views/catalog";
import { DiagnosticsView } from "../../src/views/diagnostics";
import type { GatewayCommands, PanelEffects } from "../../src/views/gateway_panel_model";
import { RiskSettingsView } from "../../src/views/risk_settings";
import type { ViewKey } from "../../src/views/shell";
import { SimulationView, type ResearchEntry } from "../../src/views/simulation";
import { BrokerChoiceDialog } from "../../src/views/simulation_dialog";

const noop = () => {};

// A smooth, repeatable curve of trading days from 2023-01-03.
function curve(drift: number, swing: number, phase: number, days = 760) {
  const out: Array<{ date: string; equityValue: number; benchmarkValue: number; drawdownValue: number }> = [];
  let at = Date.UTC(2023, 0, 3);
  let value = 100;
  let bench = 100;
  while (out.length < days) {
    const day = new Date(at).getUTCDay();
    if (day !== 0 && day !== 6) {
      const i = out.length;
      value *= 1 + drift + swing * Math.sin(i / 9 + phase) * Math.cos(i / 23);
      bench *= 1 + drift * 0.6 + 0.004 * Math.sin(i / 13);
      out.push({ date: new Date(at).toISOString().slice(0, 10), equityValue: value, benchmarkValue: bench, drawdownValue: 0 });
    }
    at += 86_400_000;
  }
  return out;
}

export const LOCAL_CATALOG = [
  { id: "us-momentum", name: "US Momentum Rotation", market: "US_ETF", category: "Trend", cagr: 0.142, maxDrawdown: -0.183, sharpe: 1.21, calmar: 0.78, riskLevel: "Medium", difficulty: "intermediate", status: "published", benchmarkLabel: "SPY", accessLevel: "member", sourceUpdatedAt: "2026-12-11T21:05:00Z", summary: "Holds the strongest of a small set of US equity ETFs and steps aside into short Treasuries when trend breaks." },
  { id: "us-quality", name: "US Quality Income", market: "US_ETF", category: "Income", cagr: 0.087, maxDrawdown: -0.121, sharpe: 0.94, calmar: 0.72, riskLevel: "Low", difficulty: "beginner", status: "published", benchmarkLabel: "SCHD", accessLevel: "public", sourceUpdatedAt: "2026-12-11T21:05:00Z", summary: "Dividend quality tilt." },
  { id: "us-treasury", name: "US Treasury Ladder", market: "US", category: "Defensive", cagr: 0.041, maxDrawdown: null, sharpe: 0.55, calmar: null, riskLevel: "Low", difficulty: "beginner", status: "stale", benchmarkLabel: "IEF", accessLevel: "public", sourceUpdatedAt: "2026-12-10T21:05:00Z", summary: "Laddered Treasury ETFs." },
] as unknown as CatalogStrategy[];

const RESEARCH: Record<string, ResearchEntry & { currentHolding?: unknown; prediction?: unknown }> = {
  "us-momentum": {
    busy: false,
    series: curve(0.0006, 0.011, 0),
    currentHolding: { date: "2026-12-11", positions: [{ asset: "QQQ", weight: 0.6 }, { asset: "SPY", weight: 0.4 }], selectedAsset: "QQQ + SPY 100%" },
    prediction: { date: "2026-12-14", positions: [{ asset: "QQQ", weight: 1 }] },
  },
  "us-quality": { busy: false, series: curve(0.0003, 0.006, 1.3) },
  "us-treasury": { busy: false, series: curve(0.00015, 0.002, 2.1) },
};

const EVENTS: AuditEvent[] = [
  { id: "e5", at: "2026-12-14T15:31:07.000Z", level: "info", message: "Applied the simulated portfolio to the IBKR workspace; automation remains off and no broker order was submitted" },
  { id: "e4", at: "2026-12-14T14:35:02.000Z", level: "warn", message: "IBKR execution snapshot: Timed out waiting for IBKR Gateway response" },
  { id: "e3c", at: "2026-12-14T14:32:00.000Z", level: "warn", message: "US Momentum Rotation: Ventorel request timed out. (HTTP 408)", text: { key: "run.signalIssue", args: ["US Momentum Rotation", { key: "run.serviceIssue", args: ["Ventorel request timed out.", "408"] }] } },
  { id: "e3b", at: "2026-12-14T14:31:00.000Z", level: "info", message: "Connected to IBKR Paper ...4567", text: { key: "run.connectedTo", args: ["IBKR Paper ...4567"] } },
  { id: "e3", at: "2026-12-14T14:30:00.000Z", level: "info", message: "Refreshed strategy states 2/2" },
  { id: "e2", at: "2026-12-12T20:59:41.000Z", level: "error", message: "ibkr_read_snapshot: connection refused (127.0.0.1:4002)" },
  { id: "e1", at: "2026-12-12T13:00:00.000Z", level: "info", message: "Signed in to Ventorel Desktop API" },
  { id: "audit_initial", at: "2026-12-12T12:59:00.000Z", level: "info", message: "Local desktop executor initialized", text: { key: "run.executorInitialized" } },
];

const INTENTS = [
  { id: "intent_ibkr_3f2a91c0", status: "filled", signalId: "sig-us-momentum-2026-12-12" },
  { id: "intent_ibkr_a0c4b7e1", status: "submitted", signalId: "sig-us-quality-2026-12-14" },
] as unknown as ExecutionIntent[];

const GATES: Gate[] = [
  { id: "auth", label: "Authenticated session", status: "pass", detail: "Signed in as trader@example.com" },
  { id: "broker", label: "Broker connection", status: "fail", detail: "Connect the broker account before execution" },
  { id: "signal", label: "Strategy signal status", status: "warn", detail: "Signals are refreshed at execution time" },
  { id: "market", label: "Trading hours", status: "fail", detail: "Market is closed" },
  { id: "allocation", label: "Allocation limits", status: "pass", detail: "60% of 100% allocated" },
];

function gatewayView(phase: string, running: boolean, suffix: string | null): ManagedGatewayView {
  return {
    config: { gatewayPath: "/opt/ibgateway/10.30", mode: "paper", enabled: true, desiredRunning: running, credentialsSaved: true, acceptPaperNotice: true },
    status: { phase, mode: "paper", port: 4002, readonlyVerified: running, apiSessionReady: running, checkedAt: 1_797_000_000, accountSuffix: suffix },
    detectedPaths: ["/opt/ibgateway/10.30"],
  };
}

function gateway(answer: ManagedGatewayView | Error): PanelEffects {
  const reply = () => (answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer));
  const commands: GatewayCommands = { status: reply, save: reply, start: reply, stop: reply, openDownload: () => Promise.resolve(null) };
  return { commands, useManagedConnection: noop, dispatch: noop };
}

const GATEWAY_READY = gateway(gatewayView("ready", true, "4321"));
const GATEWAY_STOPPED = gateway(gatewayView("stopped", false, null));
const GATEWAY_UNAVAILABLE = gateway(new Error("gateway_manager_unavailable"));

const SNAPSHOT = { accountAlias: "DU1234567", accountEnvironment: "paper", accountType: "INDIVIDUAL", currency: "USD" };

type LocalScene = { view: ViewKey; render: (locale: Locale) => ComponentChildren };

function brokers(locale: Locale, effects: PanelEffects, connected: boolean, pending = false, failures: BrokerSettingsProps["connectionFailures"] = {}) {
  return (
    <BrokerSettingsView
      locale={locale}
      activeBroker={failures.longbridge ? "longbridge" : "ibkr"}
      connectionFailures={failures}
      ibkrSnapshot={connected ? SNAPSHOT : null}
      longbridgeSnapshot={null}
      ibkrConnected={connected}
      longbridgeConnected={false}
      brokerBusy={false}
      connection={{ host: "127.0.0.1", port: 4002, clientId: 92, account: "" }}
      longbridgeAuthorized={false}
      pendingApplication={pending ? { broker: "IBKR", count: 2 } : null}
      buildChannel="production"
      gateway={effects}
      selectBroker={noop}
      toggleBrokerConnection={noop}
      toggleLongbridgeConnection={noop}
      forgetLongbridgeAuthorization={noop}
      updateIbkrConnection={noop}
    />
  );
}

function simulation(locale: Locale, weights: Array<[string, number]>, research = RESEARCH) {
  return (
    <SimulationView
      locale={locale}
      catalog={LOCAL_CATALOG}
      catalogBusy={false}
      catalogMessage=""
      research={research}
      loadResearch={noop}
      workspaceAllocations={weights.map(([strategyId, weightPercent]) => ({ strategyId, weightPercent }))}
      readiness="ready"
      brokerLabel="IBKR"
      choiceNeeded={false}
      applyBusy={false}
      onApplyPortfolio={noop}
    />
  );
}

// A fixed export clock: the file's name and text do not move with the day of the run.
const EXPORT_AT = Date.UTC(2026, 11, 14, 23, 30);

export const LOCAL_SCENES: Record<string, LocalScene> = {
  "view-brokers": { view: "brokers", render: (locale) => brokers(locale, GATEWAY_STOPPED, false) },
  "view-brokers-gateway-ready": { view: "brokers", render: (locale) => brokers(locale, GATEWAY_READY, true, true) },
  "view-brokers-gateway-unavailable": { view: "brokers", render: (locale) => brokers(locale, GATEWAY_UNAVAILABLE, false) },
  // OAuth went through, the account read did not: the card names that step.
  "view-brokers-longbridge-read-failed": {
    view: "brokers",
    render: (locale) => brokers(locale, GATEWAY_READY, true, false, { longbridge: { step: "account_read", message: "Longbridge account request returned HTTP 500" } }),
  },
  "view-simulation": { view: "simulation", render: (locale) => simulation(locale, [["us-momentum", 50], ["us-quality", 30], ["us-treasury", 20]]) },
  "view-simulation-cash": { view: "simulation", render: (locale) => simulation(locale, [["us-momentum", 30], ["us-quality", 30]]) },
  "view-simulation-overweight": { view: "simulation", render: (locale) => simulation(locale, [["us-momentum", 80], ["us-quality", 40]]) },
  "view-simulation-short-history": {
    view: "simulation",
    render: (locale) => simulation(locale, [["us-momentum", 60], ["us-quality", 40]], { ...RESEARCH, "us-quality": { busy: false, series: curve(0.0003, 0.006, 1.3, 1) } }),
  },
  "view-simulation-data-issue": {
    view: "simulation",
    render: (locale) => simulation(locale, [["us-momentum", 60], ["us-quality", 40]], { ...RESEARCH, "us-quality": { busy: false, issue: "Strategy research series unavailable." } }),
  },
  "dialog-broker-choice": {
    view: "simulation",
    render: (locale) => (
      <>
        {simulation(locale, [["us-momentum", 60], ["us-quality", 40]])}
        <BrokerChoiceDialog locale={locale} brokers={[{ broker: "ibkr", ready: true }, { broker: "longbridge", ready: false }]} onChoose={noop} onClose={noop} />
      </>
    ),
  },
  "view-catalog": {
    view: "catalog",
    render: (locale) => (
      <CatalogView locale={locale} catalog={LOCAL_CATALOG} catalogBusy={false} catalogMessage="" signedIn={true} executable={[]} selectedId="us-momentum" onSelectStrategy={noop} research={RESEARCH["us-momentum"]} />
    ),
  },
  // The service's other words for the same things ("medium", "easy", "live") and one the page does
  // not know, shown as it came.
  "view-catalog-words": {
    view: "catalog",
    render: (locale) => (
      <CatalogView
        locale={locale}
        catalog={LOCAL_CATALOG.map((s) => (s.id === "us-quality" ? { ...s, riskLevel: "medium", difficulty: "easy", status: "live", accessLevel: "vip" } : s)) as CatalogStrategy[]}
        catalogBusy={false}
        catalogMessage=""
        signedIn={true}
        executable={[{ id: "us-quality", name: "US Quality Income", market: "US_ETF", accessSource: "platform_membership", executionAvailable: true }]}
        selectedId="us-quality"
        onSelectStrategy={noop}
        research={RESEARCH["us-quality"]}
      />
    ),
  },
  "view-catalog-signed-out": {
    view: "catalog",
    render: (locale) => (
      <CatalogView locale={locale} catalog={LOCAL_CATALOG} catalogBusy={false} catalogMessage="" signedIn={false} executable={[]} selectedId="us-treasury" onSelectStrategy={noop} research={{ busy: false, issue: "Strategy research series unavailable." }} />
    ),
  },
  "view-risk": {
    view: "risk",
    render: (locale) => <RiskSettingsView locale={locale} riskLimits={{ ...DEFAULT_RISK_LIMITS }} gates={GATES} updateRiskLimit={noop} restoreAllocationLimit={noop} openDiagnostics={noop} />,
  },
  "view-risk-ready": {
    view: "risk",
    render: (locale) => <RiskSettingsView locale={locale} riskLimits={{ ...DEFAULT_RISK_LIMITS }} gates={GATES.filter((g) => g.status === "pass")} updateRiskLimit={noop} restoreAllocationLimit={noop} openDiagnostics={noop} />,
  },
  "view-audit": {
    view: "audit",
    render: (locale) => <DiagnosticsView locale={locale} events={EVENTS} intents={INTENTS} now={() => EXPORT_AT} resetLocalRunState={noop} />,
  },
};
