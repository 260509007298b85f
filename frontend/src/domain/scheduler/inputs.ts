// The narrow shapes the scheduler reads from the page's records. Field names are those of the
// local state, the verified signal record, the kill switch and the execution intent, so these
// can be pointed at the shared types once they exist.

export type { BrokerType } from "../broker";
import type { BrokerType } from "../broker";
export type ExecutionSession = "pre_market" | "regular" | "after_hours" | "overnight";
export type ExecutionTiming = "fixed" | "pre_close";
export type { Locale } from "../../i18n/locale";
import type { StoredText } from "../../i18n/stored_text";

export interface ScheduledAllocation {
  strategyId: string;
  strategyName?: string;
  brokerType?: BrokerType;
  allocationPercent: number;
  enabled: boolean;
  scheduledTime?: string;
  executionSession?: ExecutionSession;
  executionTiming?: ExecutionTiming;
  automationEnabled?: boolean;
  paused?: boolean;
  resumedAt?: string;
}

// What the pre-close timing reads from a verified signal.
export interface PreCloseSignal {
  signalPhase?: string;
  executionWindowStart?: string | null;
  executionWindowEnd?: string | null;
}

export interface KillSwitchState {
  disabledStrategyIds: string[];
  globalExecutionDisabled: boolean;
  minClientVersion: string;
  revokedSignalIds: string[];
  checkedAt?: string;
}

// What the group selection reads from an execution intent.
export interface ScheduledIntent {
  scheduledAt?: string;
  localAccountHash?: string;
  brokerType?: BrokerType;
}

// "stopped": orders were sent and the run ended short of its targets.
export type OutcomeStatus = "preparing" | "blocked" | "skipped" | "no_trade" | "submitted" | "stopped";

export interface AutomaticRunOutcome {
  id: string;
  brokerType: BrokerType;
  boundaryIds: string[];
  strategyIds: string[];
  status: OutcomeStatus;
  recordedAt: string;
  message: string;
  // The message's key and facts: it is shown in the page's language of the moment.
  text?: StoredText;
  gateIds: string[];
}

export interface RunApproval {
  accountHash: string;
  boundaryIds: string[];
  gateFingerprint: string;
  intentId: string;
  signalPayloadHashes: string[];
  verifiedAt: number;
}

export type AuditLevel = "info" | "warn" | "error";

// A run-log entry as the scheduler asks for it (the run-log module gives it its final form).
export interface RunLogDraft {
  id: string;
  strategyId: string;
  brokerType: BrokerType;
  at: string;
  type: "execution_blocked" | "execution_no_trade";
  level: "error" | "success";
  // messageText: the message's kept text as JSON (run-log details are flat).
  details: { message: string; messageText?: string };
}

export interface AuditDraft {
  message: string;
  text?: StoredText;
  level: AuditLevel;
  at: string;
}

// A run-log entry to add; the run-log module gives it its id and time.
export interface RunLogRequest {
  strategyId: string;
  brokerType: BrokerType;
  type: "schedule_changed" | "strategy_paused" | "strategy_resumed";
  level: "info" | "warn" | "success";
  details: Record<string, string | number | boolean>;
}
