// Where the broker settings, simulation, catalog, risk and diagnostics views meet the page: the
// store, the service's catalog and research, and the managed-gateway commands the frame hands
// in. The views themselves only render and dispatch.
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { BUILD_CHANNEL } from "../config";
import type { BrokerType } from "../domain/broker";
import type { Gate } from "../domain/gates/gates";
import { BROKER_LABELS, applicationReadiness, chooseBroker, type WeightedAllocation } from "../domain/simulation";
import { keyed } from "../i18n/stored_text";
import type { CatalogCache, CatalogState } from "../state/catalog";
import { systemClock, type LocalState } from "../state/local_state";
import { changeIbkrAccount, clearCompletedRecords } from "../state/operations";
import type { PageStore } from "../state/store";
import { useLocalState, useSession } from "../ui/store_hooks";
import { BrokerSettingsView } from "./broker_settings";
import type { ConnectionField } from "./broker_settings_model";
import { CatalogView } from "./catalog";
import { DiagnosticsView } from "./diagnostics";
import type { GatewayChange, GatewayCommands, PanelEffects } from "./gateway_panel_model";
import { RiskSettingsView } from "./risk_settings";
import { SimulationView } from "./simulation";
import { BrokerChoiceDialog } from "./simulation_dialog";
import { applyPortfolioNow, auditKept, NO_BROKERS, pendingPortfolio, setPendingPortfolio, usePending, type BrokerFacts } from "./pending_portfolio";

export type LocalScreenKey = "brokers" | "simulation" | "catalog" | "risk" | "audit";

// The catalog is read the first time a view that shows it opens.
function useCatalog(cache: CatalogCache, shown: boolean): CatalogState {
  const [state, setState] = useState(cache.current);
  useEffect(() => {
    setState(cache.current);
    return cache.subscribe(setState);
  }, [cache]);
  useEffect(() => {
    if (shown) void cache.loadCatalog();
  }, [cache, shown]);
  return state;
}

// ---- the managed gateway's panel ----------------------------------------------------------------

function gatewayEffects(commands: GatewayCommands, store: PageStore, gatewayChanged: (change: GatewayChange) => void): PanelEffects {
  return {
    commands,
    useManagedConnection: (port) =>
      store.update((state) => {
        const cleared = changeIbkrAccount(state, "");
        return { ...cleared, ibkrConnection: { ...cleared.ibkrConnection, host: "127.0.0.1", port } };
      }),
    gatewayChanged,
  };
}

// An edit of one connection field; another account forgets what was learnt about the old one.
export function updateConnection(state: LocalState, field: ConnectionField, value: string | number): LocalState {
  if (field === "account") return changeIbkrAccount(state, String(value));
  if (state.ibkrConnection[field] === value) return state;
  return { ...state, ibkrConnection: { ...state.ibkrConnection, [field]: value } };
}

// ---- the screens ---------------------------------------------------------------------------------

export interface LocalScreenProps {
  view: LocalScreenKey;
  store: PageStore;
  catalog: CatalogCache;
  // The managed gateway's commands; none outside the desktop shell.
  gatewayCommands: GatewayCommands | null;
  navigate(view: LocalScreenKey | "workspace"): void;
  brokers?: BrokerFacts;
  gates?: readonly Gate[];
  // The workspace's strategies whose next run will not go.
  heldRuns?: readonly string[];
}

export function LocalScreen(props: LocalScreenProps) {
  const { store } = props;
  const state = useLocalState(store);
  const session = useSession(store);
  const catalog = useCatalog(props.catalog, props.view === "catalog" || props.view === "simulation");
  const brokers = props.brokers ?? NO_BROKERS;
  const brokersNow = useRef(brokers);
  brokersNow.current = brokers;
  const commands = props.gatewayCommands;
  const gateway = useMemo(() => (commands ? gatewayEffects(commands, store, (change) => brokersNow.current.gatewayChanged?.(change)) : null), [commands, store]);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [choosing, setChoosing] = useState<WeightedAllocation[] | null>(null);
  const locale = state.locale;
  const pending = usePending();
  useEffect(() => {
    if (!session.signedIn && pendingPortfolio()) setPendingPortfolio(null);
  }, [session.signedIn]);

  switch (props.view) {
    case "brokers":
      return (
        <BrokerSettingsView
          locale={locale}
          activeBroker={state.brokerType}
          ibkrSnapshot={brokers.snapshots.ibkr ?? null}
          longbridgeSnapshot={brokers.snapshots.longbridge ?? null}
          ibkrConnected={brokers.connections.ibkr.connected}
          longbridgeConnected={brokers.connections.longbridge.connected}
          brokerBusy={brokers.busy}
          connection={state.ibkrConnection}
          longbridgeAuthorized={brokers.longbridgeAuthorized}
          connectionFailures={brokers.connectionFailures ?? {}}
          pendingApplication={pending ? { broker: BROKER_LABELS[pending.broker], count: pending.items.length } : null}
          buildChannel={BUILD_CHANNEL}
          gateway={gateway}
          selectBroker={(broker) => void store.update((s) => (s.brokerType === broker ? s : { ...s, brokerType: broker }))}
          toggleBrokerConnection={() => {
            void store.update((s) => (s.brokerType === "ibkr" ? s : { ...s, brokerType: "ibkr" }));
            brokers.toggle("ibkr");
          }}
          toggleLongbridgeConnection={() => {
            void store.update((s) => (s.brokerType === "longbridge" ? s : { ...s, brokerType: "longbridge" }));
            brokers.toggle("longbridge");
          }}
          forgetLongbridgeAuthorization={brokers.forgetLongbridgeAuthorization}
          updateIbkrConnection={(field, value) => void store.update((s) => updateConnection(s, field, value))}
        />
      );
    case "risk":
      return (
        <RiskSettingsView
          locale={locale}
          riskLimits={state.riskLimits}
          gates={props.gates ?? []}
          heldRuns={props.heldRuns ?? []}
          updateRiskLimit={(field, value) => void store.update((s) => ({ ...s, riskLimits: { ...s.riskLimits, [field]: value } }))}
          restoreAllocationLimit={() => void store.update((s) => ({ ...s, riskLimits: { ...s.riskLimits, maxAllocationPercent: 100 } }))}
          openDiagnostics={() => props.navigate("audit")}
        />
      );
    case "audit":
      return (
        <DiagnosticsView
          locale={locale}
          events={state.auditEvents}
          intents={state.intents}
          now={() => Date.now()}
          resetLocalRunState={() => void store.update((s) => clearCompletedRecords(s, systemClock))}
        />
      );
    case "catalog":
      return (
        <CatalogView
          locale={locale}
          catalog={catalog.list}
          catalogBusy={catalog.busy}
          catalogMessage={catalog.message}
          signedIn={session.signedIn}
          executable={session.strategies}
          selectedId={selectedId}
          onSelectStrategy={(id) => {
            setSelectedId(id);
            void props.catalog.loadResearch(id);
          }}
          research={selectedId ? catalog.research[selectedId] : undefined}
        />
      );
    case "simulation": {
      const { readiness, broker } = applicationReadiness(session.signedIn, brokers.connections, state.brokerType);
      const choice = chooseBroker(brokers.connections, state.brokerType);
      const names = Object.fromEntries(catalog.list.map((s) => [s.id, s.name]));
      const applyTo = (target: BrokerType, items: WeightedAllocation[]) => {
        const connection = brokers.connections[target];
        if (!connection.connected || !connection.hasSnapshot) {
          setPendingPortfolio({ broker: target, items });
          void auditKept(store, keyed.portfolio("savedPending", BROKER_LABELS[target]), "info");
          props.navigate("brokers");
          return;
        }
        if (applyPortfolioNow(store, target, items, names)) props.navigate("workspace");
      };
      const onApply = (items: WeightedAllocation[]) => {
        if (!session.signedIn) return void auditKept(store, keyed.portfolio("notSignedIn"), "warn");
        if (brokers.executionBusy) return void auditKept(store, keyed.portfolio("busy"), "warn");
        if (choice.kind === "choose") return setChoosing(items);
        applyTo(choice.broker, items);
      };
      const workspaceAllocations = state.allocations
        .filter((a) => a.brokerType === state.brokerType)
        .map((a) => ({ strategyId: a.strategyId, weightPercent: a.allocationPercent }));
      return (
        <>
          <SimulationView
            locale={locale}
            catalog={catalog.list}
            catalogBusy={catalog.busy}
            catalogMessage={catalog.message}
            research={catalog.research}
            loadResearch={(id, force) => void props.catalog.loadResearch(id, force)}
            workspaceAllocations={workspaceAllocations}
            readiness={readiness}
            brokerLabel={BROKER_LABELS[broker]}
            choiceNeeded={choice.kind === "choose"}
            applyBusy={brokers.executionBusy}
            onApplyPortfolio={onApply}
          />
          {choosing && choice.kind === "choose" && (
            <BrokerChoiceDialog
              locale={locale}
              brokers={choice.brokers.map((b) => ({ broker: b, ready: brokers.connections[b].hasSnapshot }))}
              onClose={() => setChoosing(null)}
              onChoose={(b) => {
                setChoosing(null);
                applyTo(b, choosing);
              }}
            />
          )}
        </>
      );
    }
  }
}
