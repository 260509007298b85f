// The strategy service's records as the page keeps them (camelCase), and the session the core
// stores for the page.

import type { SignedExecutionAuthorizationInput } from "./core";

// The desktop session, kept by the core as the JSON text of this object.
export interface DesktopSession {
  accessToken: string;
  expiresAt: string;
  user: { id: string; email?: string | null; [key: string]: unknown };
}

export interface KillSwitch {
  globalExecutionDisabled: boolean;
  disabledStrategyIds: string[];
  revokedSignalIds: string[];
  minClientVersion: string;
  checkedAt: string;
}

export interface Bootstrap {
  userId: string;
  userEmail: string;
  clientId: "server-authenticated-client";
  minClientVersion: string;
  executionEnabled: boolean;
  killSwitch: KillSwitch;
  serverTime: string;
}

export type AccessSource = "platform_membership" | "strategy_access" | "public_research";

export interface ExecutableStrategy {
  id: string;
  name: string;
  market: string;
  accessSource: AccessSource;
  executionAvailable: boolean;
  reasonCode?: string;
}

export interface CatalogStrategy {
  accessLevel: unknown;
  benchmarkLabel: unknown;
  cagr: unknown;
  calmar: unknown;
  category: unknown;
  difficulty: unknown;
  id: string;
  market: string;
  maxDrawdown: unknown;
  name: string;
  publishedAt: unknown;
  riskLevel: unknown;
  sharpe: unknown;
  sourceUpdatedAt: unknown;
  status: unknown;
  summary: unknown;
}

export interface HoldingPosition {
  asset: string;
  weight: number;
}

export interface StrategyHolding {
  action?: string;
  date?: string;
  note?: string;
  positions: HoldingPosition[];
  releasedAt?: string;
  releaseLabel?: string;
  selectedAsset?: string | null;
  targetWeight?: number | null;
}

export interface SeriesPoint {
  date: string;
  equityValue: number;
  benchmarkValue: number;
  drawdownValue: number;
}

export interface StrategyResearch {
  access: unknown;
  chartHoldings: unknown;
  currentHolding: unknown;
  generatedAt: unknown;
  prediction: unknown;
  recentHoldings: unknown;
  series: unknown;
}

export type SignalMode = "latest" | "as_of" | "none";
export type SignalPreference = "tail" | "completed";

export interface ExecutionContextItem {
  asOf?: string;
  mode: SignalMode;
  signalPreference: SignalPreference;
  strategyId: string;
}

export interface ExecutionIssue {
  message: string;
  status: number;
}

// One result per requested strategy; S is the page's verified signal record.
export type ExecutionContextResult<S> =
  | { strategyId: string; activeSignal?: S; latestSignal?: S }
  | { strategyId: string; issue: ExecutionIssue; latestSignal?: S };

export interface ExecutionContext<S> {
  killSwitch: KillSwitch;
  results: ExecutionContextResult<S>[];
  executionAuthorization?: SignedExecutionAuthorizationInput;
}

export interface DeviceAuthorization {
  deviceCode: string;
  userCode: string;
  verificationUriComplete: string;
  expiresAt: string;
  intervalSeconds: number;
}

export type DevicePoll = { status: "pending" } | { status: "approved"; session: DesktopSession };
