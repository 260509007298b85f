// Verification of a signal as the service sent it: lifecycle, algorithm, key, payload hash,
// Ed25519 signature, then content, in that order; the first failure is the error.
import * as ed from "@noble/ed25519";
import { sha256, sha512 } from "@noble/hashes/sha2.js";
import { bytesToHex } from "@noble/hashes/utils.js";
import { parseInstant } from "../time";
import { decodeBase64Strict } from "./base64";
import { canonicalText } from "./canonical";
import type { SignedSignal, TrustedKeyTable, VerifiedSignal } from "./types";

ed.hashes.sha512 = sha512;

export class SignalVerificationError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "SignalVerificationError";
  }
}

export const SIGNAL_MESSAGES = {
  version: "signal version is unsupported",
  v3Incomplete: "v3 signal lifecycle fields are incomplete",
  v3Times: "v3 signal lifecycle times are invalid",
  v3PreCloseWindow: "v3 pre-close execution window is invalid",
  v3FinalWindow: "v3 final signals must not carry an execution window",
  v3Phase: "v3 signal phase is invalid",
  algorithm: "Unsupported execution signal signature algorithm.",
  unknownKey: "Execution signal was signed by an unknown key.",
  hash: "Execution signal payload hash does not match its content.",
  signature: "Execution signal signature is invalid.",
  allowlistEmpty: "signal instrument allowlist is empty",
  allowlistNotCanonical: "signal instrument allowlist is not canonical",
  targets: "signal target positions are invalid",
  cashWeight: "signal cash weight is invalid",
  total: "signal target and cash weights do not total one",
  cashInvested: "cash signal contains invested positions",
  noTargets: "positions signal has no target positions",
} as const;

const WEIGHT_TOLERANCE = 0.000001;
const encoder = new TextEncoder();

function filled(value: unknown): boolean {
  return typeof value === "string" && value.trim() !== "";
}

function isCanonicalSymbol(value: unknown): value is string {
  return typeof value === "string" && value !== "" && value === value.trim().toUpperCase() && value !== "CASH";
}

function finite(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

// The lifecycle rules shared with the executability check; null when they hold.
export function preCloseWindowHolds(effective: number, expires: number, start: unknown, end: unknown): boolean {
  const s = parseInstant(start);
  const e = parseInstant(end);
  return s !== null && e !== null && s >= effective && e > s && expires <= e;
}

function lifecycleError(signal: Record<string, unknown>): string | null {
  const version = signal.signal_version;
  if (version !== 2 && version !== 3) return SIGNAL_MESSAGES.version;
  if (version === 2) return null;
  const required = ["data_cutoff_at", "execution_profile", "market_session_date", "market_snapshot_hash", "signal_phase", "strategy_release_sha"];
  if (required.some((key) => !filled(signal[key])) || !("supersedes_signal_id" in signal)) return SIGNAL_MESSAGES.v3Incomplete;
  const cutoff = parseInstant(signal.data_cutoff_at);
  const effective = parseInstant(signal.effective_at);
  const expires = parseInstant(signal.expires_at);
  if (cutoff === null || effective === null || expires === null || !(cutoff <= effective && effective < expires)) {
    return SIGNAL_MESSAGES.v3Times;
  }
  switch (signal.signal_phase) {
    case "pre_close":
      return preCloseWindowHolds(effective, expires, signal.execution_window_start, signal.execution_window_end)
        ? null
        : SIGNAL_MESSAGES.v3PreCloseWindow;
    case "close_final":
    case "reconciled":
      return "execution_window_start" in signal &&
        "execution_window_end" in signal &&
        signal.execution_window_start === null &&
        signal.execution_window_end === null
        ? null
        : SIGNAL_MESSAGES.v3FinalWindow;
    default:
      return SIGNAL_MESSAGES.v3Phase;
  }
}

function contentError(signal: Record<string, unknown>): string | null {
  const allowed = signal.allowed_instruments;
  if (!Array.isArray(allowed) || allowed.length === 0) return SIGNAL_MESSAGES.allowlistEmpty;
  if (!allowed.every(isCanonicalSymbol) || new Set(allowed).size !== allowed.length) {
    return SIGNAL_MESSAGES.allowlistNotCanonical;
  }
  const allowlist = new Set<string>(allowed);
  const targets = signal.target_positions;
  if (!Array.isArray(targets)) return SIGNAL_MESSAGES.targets;
  const seen = new Set<string>();
  let total = 0;
  for (const target of targets) {
    if (target === null || typeof target !== "object") return SIGNAL_MESSAGES.targets;
    const { symbol, weight } = target as Record<string, unknown>;
    if (!isCanonicalSymbol(symbol) || !allowlist.has(symbol) || seen.has(symbol)) return SIGNAL_MESSAGES.targets;
    if (!finite(weight) || weight <= 0 || weight > 1) return SIGNAL_MESSAGES.targets;
    seen.add(symbol);
    total += weight;
  }
  const cash = signal.cash_weight;
  if (!finite(cash) || cash < 0 || cash > 1) return SIGNAL_MESSAGES.cashWeight;
  if (Math.abs(total + cash - 1) > WEIGHT_TOLERANCE) return SIGNAL_MESSAGES.total;
  if (signal.target_mode === "cash") {
    if (targets.length > 0 || cash !== 1) return SIGNAL_MESSAGES.cashInvested;
  } else if (targets.length === 0) {
    return SIGNAL_MESSAGES.noTargets;
  }
  return null;
}

function littleEndian(bytes: Uint8Array): bigint {
  let n = 0n;
  for (let i = bytes.length - 1; i >= 0; i--) n = (n << 8n) | BigInt(bytes[i]!);
  return n;
}

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  return a.length === b.length && a.every((byte, i) => byte === b[i]);
}

// Exactly what the core's libsodium (crypto_sign_verify_detached) accepts, so a signal the page
// passes is never refused there: the library's strict branch (canonical key and R, S below the
// group order, no small-order key), then a small-order R refused and the equation checked without
// the cofactor, as R == encode([S]B - [k]A). The library alone multiplies by 8 first, which lets
// an R with an order-8 point mixed in (or the identity as R) through.
function signatureHolds(signature: unknown, key: string, message: Uint8Array): boolean {
  if (typeof signature !== "string") return false;
  const sig = decodeBase64Strict(signature);
  const publicKey = decodeBase64Strict(key);
  if (!sig || sig.length !== 64 || !publicKey || publicKey.length !== 32) return false;
  try {
    if (!ed.verify(sig, message, publicKey, { zip215: false })) return false;
    const rBytes = sig.subarray(0, 32);
    if (ed.Point.fromBytes(rBytes, false).isSmallOrder()) return false;
    const order = ed.Point.CURVE().n;
    const k = littleEndian(sha512(new Uint8Array([...rBytes, ...publicKey, ...message]))) % order;
    const s = littleEndian(sig.subarray(32));
    const a = ed.Point.fromBytes(publicKey, false);
    const check = ed.Point.BASE.multiply(s, false).subtract(a.multiply(k, false));
    return sameBytes(check.toBytes(), rBytes);
  } catch {
    return false;
  }
}

// Completes when the signal is genuine and well-formed; throws SignalVerificationError otherwise.
export function verifySignal(signal: unknown, keys: TrustedKeyTable): void {
  if (signal === null || typeof signal !== "object" || Array.isArray(signal)) {
    throw new SignalVerificationError(SIGNAL_MESSAGES.version);
  }
  const record = signal as Record<string, unknown>;
  const fail = (message: string | null) => {
    if (message !== null) throw new SignalVerificationError(message);
  };
  fail(lifecycleError(record));
  const envelope = (record.signature ?? {}) as Record<string, unknown>;
  if (envelope.algorithm !== "Ed25519") fail(SIGNAL_MESSAGES.algorithm);
  const keyId = envelope.key_id;
  const key = typeof keyId === "string" && Object.hasOwn(keys, keyId) ? keys[keyId] : undefined;
  if (key === undefined) fail(SIGNAL_MESSAGES.unknownKey);
  const bytes = encoder.encode(canonicalText(record));
  const hash = record.payload_hash;
  if (typeof hash !== "string" || bytesToHex(sha256(bytes)) !== hash.toLowerCase()) fail(SIGNAL_MESSAGES.hash);
  if (!signatureHolds(envelope.value, key!, bytes)) fail(SIGNAL_MESSAGES.signature);
  fail(contentError(record));
}

function copy<T>(value: T): T {
  return structuredClone(value);
}

// Verifies, then gives the record the rest of the page holds.
export function verifyAndMap(signal: unknown, keys: TrustedKeyTable): VerifiedSignal {
  verifySignal(signal, keys);
  const s = signal as SignedSignal & Record<string, unknown>;
  // Optional keys appear only as the signal has them, in this order.
  const present = (key: keyof SignedSignal) => key in s;
  const nonEmpty = (value: unknown): value is string => typeof value === "string" && value !== "";
  return {
    signalId: s.signal_id,
    strategyId: s.strategy_id,
    signalVersion: s.signal_version,
    ...(typeof s.signal_phase === "string" ? { signalPhase: s.signal_phase } : {}),
    ...(typeof s.market_session_date === "string" ? { marketSessionDate: s.market_session_date } : {}),
    ...(typeof s.data_cutoff_at === "string" ? { dataCutoffAt: s.data_cutoff_at } : {}),
    ...(present("source_updated_at") ? { sourceUpdatedAt: s.source_updated_at } : {}),
    ...(present("effective_at") ? { effectiveAt: s.effective_at } : {}),
    ...(present("expires_at") ? { expiresAt: s.expires_at } : {}),
    ...(present("execution_window_start") ? { executionWindowStart: s.execution_window_start } : {}),
    ...(present("execution_window_end") ? { executionWindowEnd: s.execution_window_end } : {}),
    ...(nonEmpty(s.strategy_release_sha) ? { strategyReleaseSha: s.strategy_release_sha } : {}),
    ...(nonEmpty(s.market_snapshot_hash) ? { marketSnapshotHash: s.market_snapshot_hash } : {}),
    ...(nonEmpty(s.execution_profile) ? { executionProfile: s.execution_profile } : {}),
    ...(present("supersedes_signal_id") ? { supersedesSignalId: s.supersedes_signal_id } : {}),
    market: s.market,
    targetMode: s.target_mode,
    targetPositions: copy(s.target_positions),
    cashWeight: s.cash_weight,
    allowedInstruments: [...s.allowed_instruments],
    policyHash: s.policy_hash,
    payloadHash: s.payload_hash,
    signatureAlgorithm: "Ed25519",
    signatureKeyId: s.signature.key_id,
    signatureVerified: true,
    signature: s.signature.value,
    revoked: false,
  };
}
