// The canonical text of a signal: the text the service hashed and signed, rebuilt from the
// record. It must match the service's bytes exactly, because the core hashes and verifies the
// text as sent and never canonicalises it.
import { localeCompare } from "../text";
import type { SignedSignal, VerifiedSignal } from "./types";

const SIGNED_KEYS_V2 = [
  "allowed_instruments",
  "cash_weight",
  "effective_at",
  "expires_at",
  "market",
  "policy_hash",
  "signal_id",
  "signal_version",
  "source_updated_at",
  "strategy_id",
  "target_mode",
  "target_positions",
] as const;

const SIGNED_KEYS_V3 = [
  ...SIGNED_KEYS_V2,
  "data_cutoff_at",
  "execution_profile",
  "execution_window_end",
  "execution_window_start",
  "market_session_date",
  "market_snapshot_hash",
  "signal_phase",
  "strategy_release_sha",
  "supersedes_signal_id",
] as const;

function write(value: unknown): string {
  if (value === null || typeof value !== "object") {
    // Strings with the standard escapes, numbers in their shortest round-trip form.
    return JSON.stringify(value) ?? "null";
  }
  if (Array.isArray(value)) return `[${value.map((item) => (item === undefined ? "null" : write(item))).join(",")}]`;
  const record = value as Record<string, unknown>;
  const keys = Object.keys(record)
    .filter((key) => record[key] !== undefined)
    // The web view's locale-aware order; for the lowercase-and-underscore keys of a signal it is
    // the order of their character codes.
    .sort(localeCompare);
  return `{${keys.map((key) => `${JSON.stringify(key)}:${write(record[key])}`).join(",")}}`;
}

// Compact JSON with object keys sorted at every depth; exported for the planner's compact texts.
export function canonicalJson(value: unknown): string {
  return write(value);
}

// The canonical text of the signed field set of any record holding the snake_case keys.
export function canonicalText(signal: Readonly<Record<string, unknown>>): string {
  const version = signal.signal_version;
  const keys = typeof version === "number" && version >= 3 ? SIGNED_KEYS_V3 : SIGNED_KEYS_V2;
  const picked: Record<string, unknown> = {};
  for (const key of keys) if (key in signal && signal[key] !== undefined) picked[key] = signal[key];
  return write(picked);
}

// The snake_case signal rebuilt from a verified record (the lifecycle keys for version 3).
export function signedFieldsOf(record: VerifiedSignal): Partial<SignedSignal> {
  const out: Record<string, unknown> = {
    signal_id: record.signalId,
    strategy_id: record.strategyId,
    signal_version: record.signalVersion,
    source_updated_at: record.sourceUpdatedAt,
    effective_at: record.effectiveAt,
    expires_at: record.expiresAt,
    market: record.market,
    target_mode: record.targetMode,
    target_positions: record.targetPositions,
    cash_weight: record.cashWeight,
    allowed_instruments: record.allowedInstruments,
    policy_hash: record.policyHash,
  };
  if (record.signalVersion >= 3) {
    out.signal_phase = record.signalPhase;
    out.market_session_date = record.marketSessionDate;
    out.data_cutoff_at = record.dataCutoffAt;
    out.execution_profile = record.executionProfile;
    out.strategy_release_sha = record.strategyReleaseSha;
    out.market_snapshot_hash = record.marketSnapshotHash;
    if ("executionWindowStart" in record) out.execution_window_start = record.executionWindowStart;
    if ("executionWindowEnd" in record) out.execution_window_end = record.executionWindowEnd;
    if ("supersedesSignalId" in record) out.supersedes_signal_id = record.supersedesSignalId;
  }
  return out as Partial<SignedSignal>;
}

// The payload of the signed strategy envelope the core verifies.
export function recordPayload(record: VerifiedSignal): string {
  return canonicalText(signedFieldsOf(record) as Record<string, unknown>);
}
