// What the workspace renders and what it can ask for. The application state (automation and the
// local state record) fills the model; the views only read it and call the actions.
import type { BrokerType } from "../../domain/broker";
import type { Gate } from "../../domain/gates/gates";
import type { ExecutionIntent } from "../../domain/intents";
import type { RebalancePlan, RiskLimits } from "../../domain/planner";
import type { VerifiedSignal } from "../../domain/signals";
import type { Locale } from "../../i18n";
import type { Allocation, AutomaticRunOutcome, ExecutionTiming } from "../../state/local_state";
import type { ExecutionSession, KillSwitchState } from "../../domain/scheduler/inputs";
import type { IbkrSnapshot } from "../../types/core";
import type { ConnectionFailure } from "../../i18n/connection";

export interface WorkspaceStrategy {
  strategyId: string;
  name: string;
  executionAvailable: boolean;
  reason?: string;
  accessSource?: string;
}

export interface SignalIssue {
  status?: number;
  message: string;
}

export interface BatchIssue {
  count: number;
  message: string;
  status?: number;
  // The strategies whose signal the service sent and the page could not verify.
  unverified?: string[];
}

export interface QuoteRecovery {
  degraded: boolean;
  nextRetrySeconds: number;
}

export interface WorkspaceBusy {
  reconnecting: boolean;
  refreshingAccount: boolean;
  refreshingSignals: boolean;
}

// The account snapshot fields the workspace reads; both brokers' snapshots carry them.
export type WorkspaceSnapshot = Omit<IbkrSnapshot, "brokerType" | "positions" | "openOrders"> & {
  brokerType: BrokerType;
  positions: IbkrSnapshot["positions"];
  openOrders: Array<{ orderId: number | string; symbol: string; side: string; quantity: number; limitPrice: number; status: string }>;
};

// One run-log entry as the workspace shows it, its text already written in the page's locale.
export interface RunLogLine {
  id: string;
  at: string;
  type: string;
  level: "info" | "success" | "warn" | "error";
  text: string;
}

// Whether the service can be asked for signals: an expired session is named as such, never as a
// missing entitlement.
export type WorkspaceSession = "signed_in" | "expired" | "signed_out";

export interface WorkspaceModel {
  now: number;
  // The service clock's lead over the device clock: the texts that tick add it to the device time.
  clockOffsetMs?: number;
  locale: Locale;
  userId: string | null;
  session: WorkspaceSession;
  broker: BrokerType;
  connected: Record<BrokerType, boolean>;
  snapshot: WorkspaceSnapshot | null;
  allocations: readonly Allocation[];
  // The service's strategies offered for deployment.
  catalog: readonly WorkspaceStrategy[];
  adoptedSignals: Readonly<Record<string, VerifiedSignal>>;
  latestSignals: Readonly<Record<string, VerifiedSignal>>;
  signalIssues: Readonly<Record<string, SignalIssue>>;
  batchIssue: BatchIssue | null;
  lastBoundaries: Readonly<Record<string, string>>;
  outcomes: readonly AutomaticRunOutcome[];
  intents: readonly ExecutionIntent[];
  plan: RebalancePlan | null;
  gates: readonly Gate[];
  // The service's last execution switches; null until the first read.
  killSwitch?: KillSwitchState | null;
  riskLimits: RiskLimits;
  // Set while the account's quotes are missing.
  quoteRecovery: QuoteRecovery | null;
  busy: WorkspaceBusy;
  runLogs: Readonly<Record<string, readonly RunLogLine[]>>;
  // The intent of the run that executes now, if any.
  runningIntentId?: string | null;
  // Why the last connection of each broker failed, while it stays disconnected.
  connectionFailures?: Partial<Record<BrokerType, ConnectionFailure>>;
  // The account the broker was last connected to, which a batch recorded then still belongs to
  // while no snapshot is read.
  accountHash?: string;
  // Why the last reconciliation of the broker's unresolved batches failed.
  reconcileFailure?: string;
}


export interface DeployRequest {
  strategyId: string;
  strategyName: string;
  broker: BrokerType;
  allocationPercent: number;
  executionSession: ExecutionSession;
  executionTiming: ExecutionTiming;
  scheduledTime: string;
}

export interface WorkspaceActions {
  deployStrategy(request: DeployRequest): void;
  setStrategyAllocation(strategyId: string, percent: number): void;
  updateStrategySchedule(strategyId: string, change: { session: ExecutionSession; timing: ExecutionTiming; time: string }): boolean;
  toggleStrategyPause(strategyId: string, paused: boolean): void;
  removeStrategy(strategyId: string): void;
  refreshSignals(): void;
  refreshAccount(): void;
  reconnectBroker(): void;
  loadResearch(strategyId: string): void;
  openBrokerSettings(): void;
  openRiskSettings(): void;
}
