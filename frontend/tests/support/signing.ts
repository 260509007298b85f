// Signs signals for page tests with the test build's production key (seed of 32 bytes 0x11), the
// same key the core's tests sign with.
import * as ed from "@noble/ed25519";
import { sha256 } from "@noble/hashes/sha2.js";
import { bytesToHex } from "@noble/hashes/utils.js";
import { canonicalText } from "../../src/domain/signals";

const SEED = new Uint8Array(32).fill(0x11);
export const PRODUCTION_KEY_ID = "desktop-ed25519-production-2026-07";

export function signed(fields: Record<string, unknown>): Record<string, unknown> {
  const bytes = new TextEncoder().encode(canonicalText(fields));
  return {
    ...fields,
    payload_hash: bytesToHex(sha256(bytes)),
    signature: { algorithm: "Ed25519", key_id: PRODUCTION_KEY_ID, value: Buffer.from(ed.sign(bytes, SEED)).toString("base64") },
  };
}

export function v2Fields(overrides: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    signal_id: "sig-1",
    strategy_id: "alpha",
    signal_version: 2,
    source_updated_at: "2026-03-20T18:59:00Z",
    effective_at: "2026-03-20T19:00:00Z",
    expires_at: "2026-03-20T20:00:00Z",
    market: "US_ETF",
    target_mode: "positions",
    target_positions: [
      { symbol: "SPY", weight: 0.6 },
      { symbol: "QQQ", weight: 0.3 },
    ],
    cash_weight: 0.1,
    allowed_instruments: ["QQQ", "SPY"],
    policy_hash: "policy-1",
    ...overrides,
  };
}

export function preCloseFields(overrides: Record<string, unknown> = {}): Record<string, unknown> {
  return v2Fields({
    signal_version: 3,
    signal_phase: "pre_close",
    market_session_date: "2026-03-20",
    data_cutoff_at: "2026-03-20T18:55:00Z",
    execution_profile: "ibkr_preclose_protected_v1",
    strategy_release_sha: "0a1b2c",
    market_snapshot_hash: "snapshot-1",
    execution_window_start: "2026-03-20T19:40:00Z",
    execution_window_end: "2026-03-20T20:00:00Z",
    supersedes_signal_id: null,
    ...overrides,
  });
}

export function closeFinalFields(overrides: Record<string, unknown> = {}): Record<string, unknown> {
  return preCloseFields({
    signal_phase: "close_final",
    execution_profile: "reference_only",
    data_cutoff_at: "2026-03-20T20:05:00Z",
    effective_at: "2026-03-20T20:10:00Z",
    expires_at: "2026-03-21T13:00:00Z",
    execution_window_start: null,
    execution_window_end: null,
    ...overrides,
  });
}
