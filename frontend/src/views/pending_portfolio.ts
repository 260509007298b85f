// The mix chosen in the simulation that waits for its broker's account, and what the broker
// connection knows: the frame applies a waiting mix also while no local screen is open, so this
// is loaded with the first view and the screens are not.
import { useEffect, useState } from "preact/hooks";
import type { BrokerType } from "../domain/broker";
import { BROKER_LABELS, type BrokerConnections, type WeightedAllocation } from "../domain/simulation";
import type { ConnectionFailure } from "../i18n/connection";
import { keyed, written, type StoredText } from "../i18n/stored_text";
import { systemClock } from "../state/local_state";
import { applySimulatedPortfolio } from "../state/portfolio_application";
import type { PageStore } from "../state/store";
import type { AccountSummary } from "./broker_settings";
import type { GatewayChange } from "./gateway_panel_model";

// What the broker connection knows (connections, snapshots, busy flags); the frame gives the
// automatic runs' view, and without one every broker reads as disconnected.
export interface BrokerFacts {
  connections: BrokerConnections;
  snapshots: Partial<Record<BrokerType, AccountSummary>>;
  busy: boolean;
  executionBusy: boolean;
  longbridgeAuthorized: boolean;
  // Why each broker's last connection failed, by its step.
  connectionFailures?: Partial<Record<BrokerType, ConnectionFailure>>;
  toggle(broker: BrokerType): void;
  forgetLongbridgeAuthorization(): void;
  // The managed-gateway panel started or stopped its gateway.
  gatewayChanged?(change: GatewayChange): void;
}

export const NO_BROKERS: BrokerFacts = {
  connections: { ibkr: { connected: false, hasSnapshot: false }, longbridge: { connected: false, hasSnapshot: false } },
  snapshots: {},
  busy: false,
  executionBusy: false,
  longbridgeAuthorized: false,
  toggle: () => {},
  forgetLongbridgeAuthorization: () => {},
};

// Applies a mix to a broker that is connected with its account; answers whether it was applied.
// A refused mix is an audit event and changes nothing.
export function applyPortfolioNow(store: PageStore, broker: BrokerType, items: readonly WeightedAllocation[], names: Readonly<Record<string, string>>): boolean {
  const portfolio = items.map((item) => ({ strategyId: item.strategyId, strategyName: names[item.strategyId], allocationPercent: item.weightPercent }));
  try {
    const next = applySimulatedPortfolio(store.state, broker, portfolio, systemClock, keyed.portfolio("applied", BROKER_LABELS[broker]));
    void store.update(() => next);
    return true;
  } catch (error) {
    void auditKept(store, keyed.portfolio("failed", error instanceof Error ? error.message : String(error)), "warn");
    return false;
  }
}

// An audit event kept with its facts: shown later in the page's language.
export function auditKept(store: PageStore, text: StoredText, level: "info" | "warn"): Promise<boolean> {
  return store.audit(written(text, store.state.locale).message, level, text);
}

// For the broker connection: once the waiting mix's broker is connected with its account and no
// execution or preparation runs, the mix is applied and dropped. Answers whether it was applied.
export function applyPendingPortfolio(store: PageStore, brokers: Pick<BrokerFacts, "connections" | "executionBusy">, names: Readonly<Record<string, string>>): boolean {
  const pending = pendingApplication;
  if (!pending || brokers.executionBusy) return false;
  const connection = brokers.connections[pending.broker];
  if (!connection.connected || !connection.hasSnapshot) return false;
  setPendingPortfolio(null);
  return applyPortfolioNow(store, pending.broker, pending.items, names);
}

export interface PendingApplication {
  broker: BrokerType;
  items: WeightedAllocation[];
}

// The mix waiting for its broker: it outlives the view until it is applied or the user signs out.
let pendingApplication: PendingApplication | null = null;
const pendingListeners = new Set<() => void>();

export function pendingPortfolio(): PendingApplication | null {
  return pendingApplication;
}

export function setPendingPortfolio(pending: PendingApplication | null): void {
  pendingApplication = pending;
  for (const listener of pendingListeners) listener();
}

export function usePending(): PendingApplication | null {
  const [, redraw] = useState(0);
  useEffect(() => {
    const listener = () => redraw((n) => n + 1);
    pendingListeners.add(listener);
    return () => void pendingListeners.delete(listener);
  }, []);
  return pendingApplication;
}

