// Whether a verified signal may drive an execution now: null, or the first failing rule's
// message (shown after "Signal validation failed: ").
import { parseInstant } from "../time";
import { preCloseWindowHolds } from "./verify";
import type { VerifiedSignal } from "./types";

const PRE_CLOSE_PROFILE = "ibkr_preclose_protected_v1";
const CLOSE_FINAL_PROFILES = new Set(["ibkr_close_final_v1", "reference_only"]);
const WEIGHT_TOLERANCE = 0.000001;

function filled(value: unknown): boolean {
  return typeof value === "string" && value.trim() !== "";
}

function canonical(value: unknown): value is string {
  return typeof value === "string" && value !== "" && value === value.trim().toUpperCase() && value !== "CASH";
}

function lifecycleError(signal: VerifiedSignal, effective: number, expires: number, now: number, held: boolean): string | null {
  const required = [signal.signalPhase, signal.marketSessionDate, signal.dataCutoffAt, signal.executionProfile, signal.strategyReleaseSha, signal.marketSnapshotHash];
  if (!required.every(filled) || !("supersedesSignalId" in signal)) return "v3 signal lifecycle fields are incomplete";
  const cutoff = parseInstant(signal.dataCutoffAt);
  if (cutoff === null || cutoff > effective) return "v3 data cutoff is invalid";
  switch (signal.signalPhase) {
    case "pre_close": {
      if (signal.executionProfile !== PRE_CLOSE_PROFILE) return "v3 execution profile is not approved for IBKR";
      if (!preCloseWindowHolds(effective, expires, signal.executionWindowStart, signal.executionWindowEnd)) {
        return "v3 pre-close execution window is invalid";
      }
      const start = parseInstant(signal.executionWindowStart)!;
      const end = parseInstant(signal.executionWindowEnd)!;
      return start <= now && (held || now < end) ? null : "v3 pre-close execution window is not active";
    }
    case "close_final":
      if (!CLOSE_FINAL_PROFILES.has(signal.executionProfile ?? "")) {
        return "v3 completed-close execution profile is not approved for IBKR";
      }
      return filled(signal.executionWindowStart) || filled(signal.executionWindowEnd)
        ? "v3 completed-close signal must not carry an execution window"
        : null;
    default:
      return "v3 signal phase is not executable";
  }
}

function contentError(signal: VerifiedSignal): string | null {
  const allowed = signal.allowedInstruments;
  if (!allowed.every(canonical)) return "instrument allowlist is not canonical";
  if (new Set(allowed).size !== allowed.length) return "instrument allowlist contains duplicates";
  const symbols = signal.targetPositions.map((target) => target.symbol);
  if (new Set(symbols).size !== symbols.length) return "target positions contain duplicate symbols";
  const allowlist = new Set(allowed);
  if (!symbols.every((symbol) => canonical(symbol) && allowlist.has(symbol))) {
    return "target symbol is outside the canonical allowlist";
  }
  const weights = signal.targetPositions.map((target) => target.weight);
  const inRange = (w: unknown, low: (x: number) => boolean) => typeof w === "number" && Number.isFinite(w) && low(w) && w <= 1;
  if (!weights.every((w) => inRange(w, (x) => x > 0)) || !inRange(signal.cashWeight, (x) => x >= 0)) {
    return "target or cash weight is outside zero to one";
  }
  const total = weights.reduce((sum, w) => sum + w, 0) + signal.cashWeight;
  if (Math.abs(total - 1) > WEIGHT_TOLERANCE) return "target and cash weights do not total one";
  if (signal.targetMode === "cash") {
    return weights.length === 0 && signal.cashWeight === 1 ? null : "cash target contains invested positions";
  }
  return weights.length > 0 ? null : "positions target is empty";
}

// `now` is the device clock corrected by the service's clock offset, in milliseconds. `held`: the
// signal only holds a strategy that is not due at its part of the account, as the core holds it:
// its pre-close window may have ended (its expiry is the signal gate's own test).
export function executabilityError(signal: VerifiedSignal, strategyId: string, now: number, held = false): string | null {
  if (signal.signalVersion !== 2 && signal.signalVersion !== 3) return "unsupported signal version";
  if (signal.strategyId !== strategyId) return "strategy ID mismatch";
  if (signal.signatureAlgorithm !== "Ed25519" || signal.signatureVerified !== true) return "signature is not verified";
  const effective = parseInstant(signal.effectiveAt);
  const expires = parseInstant(signal.expiresAt);
  if (effective === null || expires === null) return "effective or expiry time is invalid";
  if (!(effective < expires)) return "expiry must follow effective time";
  if (signal.signalVersion === 3) {
    const error = lifecycleError(signal, effective, expires, now, held);
    if (error) return error;
  }
  return contentError(signal);
}
