// Where a simulated mix can go: the connected brokers, Interactive Brokers first; with none
// connected, the active broker, once it connects and has read its account.
import type { BrokerType } from "../broker";

export interface BrokerConnectionState {
  connected: boolean;
  hasSnapshot: boolean;
}

export type BrokerConnections = Readonly<Record<BrokerType, BrokerConnectionState>>;

export type BrokerChoice =
  | { kind: "choose"; brokers: BrokerType[] }
  | { kind: "apply"; broker: BrokerType }
  | { kind: "pending"; broker: BrokerType };

export type ApplicationReadiness = "sign_in_required" | "ready" | "account_loading" | "broker_connection_required";

const BROKER_ORDER: readonly BrokerType[] = ["ibkr", "longbridge"];

export const BROKER_LABELS: Readonly<Record<BrokerType, string>> = { ibkr: "IBKR", longbridge: "Longbridge" };

export function chooseBroker(connections: BrokerConnections, active: BrokerType): BrokerChoice {
  const connected = BROKER_ORDER.filter((broker) => connections[broker].connected);
  if (connected.length > 1) return { kind: "choose", brokers: connected };
  const broker = connected[0] ?? active;
  const state = connections[broker];
  return state.connected && state.hasSnapshot ? { kind: "apply", broker } : { kind: "pending", broker };
}

export function applicationReadiness(
  signedIn: boolean,
  connections: BrokerConnections,
  active: BrokerType,
): { readiness: ApplicationReadiness; broker: BrokerType } {
  const choice = chooseBroker(connections, active);
  const broker = choice.kind === "choose" ? active : choice.broker;
  if (!signedIn) return { readiness: "sign_in_required", broker };
  if (choice.kind !== "pending") return { readiness: "ready", broker };
  return { readiness: connections[broker].connected ? "account_loading" : "broker_connection_required", broker };
}
