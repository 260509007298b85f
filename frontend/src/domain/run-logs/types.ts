// The strategy run log: the user-facing history of each strategy, kept newest first.
import type { BrokerType } from "../broker";

export const RUN_LOG_TYPES = [
  "app_started",
  "strategy_added",
  "allocation_changed",
  "schedule_changed",
  "strategy_paused",
  "strategy_resumed",
  "strategy_removed",
  "signal_refresh_started",
  "signal_received",
  "signal_failed",
  "signal_batch_failed",
  "quote_recovery_started",
  "quote_recovery_succeeded",
  "quote_recovery_degraded",
  "execution_plan_ready",
  "execution_blocked",
  "execution_no_trade",
  "order_submitted",
  "order_status",
  "execution_completed",
  "execution_failed",
  "execution_unresolved",
] as const;

export type RunLogType = (typeof RUN_LOG_TYPES)[number];

export const RUN_LOG_LEVELS = ["info", "success", "warn", "error"] as const;
export type RunLogLevel = (typeof RUN_LOG_LEVELS)[number];

export type RunLogDetails = Record<string, string | number | boolean>;

export interface RunLogEntry {
  id: string;
  strategyId: string;
  brokerType: BrokerType;
  at: string;
  type: RunLogType;
  level: RunLogLevel;
  details: RunLogDetails;
  executionIntentId?: string;
}

// A failed signal batch is logged once, under this id, for every strategy it affected.
export const BATCH_STRATEGY_ID = "__execution_context_batch__";
