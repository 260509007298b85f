// How long the page takes to plan 200 symbols across 20 strategies, and to verify 20 signals.
// Run by hand: npm run bench. Not part of the tests.
import * as ed from "@noble/ed25519";
import { sha256 } from "@noble/hashes/sha2.js";
import { bytesToHex } from "@noble/hashes/utils.js";
import { bench, describe } from "vitest";
import { DEFAULT_RISK_LIMITS, planRebalance, type PlanAllocation, type PlanSignal } from "../src/domain/planner";
import { canonicalText, loadTrustedKeyTable, verifyAndMap } from "../src/domain/signals";

const STRATEGIES = 20;
const SYMBOLS = 200;
const PER_STRATEGY = 20;

const seed = new Uint8Array(32).fill(0x11);
const keys = loadTrustedKeyTable(
  JSON.stringify({ "desktop-ed25519-production-2026-07": Buffer.from(ed.getPublicKey(seed)).toString("base64") }),
  "production",
);

const symbol = (i: number) => `S${String(i).padStart(3, "0")}`;

function signalFields(s: number): Record<string, unknown> {
  const targets = Array.from({ length: PER_STRATEGY }, (_, k) => ({ symbol: symbol((s * 10 + k) % SYMBOLS), weight: 0.045 }));
  return {
    signal_id: `sig-${s}`,
    strategy_id: `strategy-${String(s).padStart(2, "0")}`,
    signal_version: 2,
    source_updated_at: "2026-03-20T18:59:00Z",
    effective_at: "2026-03-20T19:00:00Z",
    expires_at: "2026-03-20T20:00:00Z",
    market: "US_ETF",
    target_mode: "positions",
    target_positions: targets,
    cash_weight: 0.1,
    allowed_instruments: targets.map((t) => t.symbol),
    policy_hash: "policy-1",
  };
}

const signed = Array.from({ length: STRATEGIES }, (_, s) => {
  const fields = signalFields(s);
  const bytes = new TextEncoder().encode(canonicalText(fields));
  return {
    ...fields,
    payload_hash: bytesToHex(sha256(bytes)),
    signature: { algorithm: "Ed25519", key_id: "desktop-ed25519-production-2026-07", value: Buffer.from(ed.sign(bytes, seed)).toString("base64") },
  };
});

const verified = signed.map((signal) => verifyAndMap(signal, keys));
const signalsByStrategyId: Record<string, PlanSignal> = Object.fromEntries(verified.map((v) => [v.strategyId, v]));
const allocations: PlanAllocation[] = verified.map((v) => ({ strategyId: v.strategyId, strategyName: v.strategyId, allocationPercent: 5, enabled: true }));
const snapshot = {
  localAccountHash: "ibkr_0123456789abcdef01234567",
  netLiquidation: 2_500_000,
  positions: Array.from({ length: SYMBOLS }, (_, i) => ({ symbol: symbol(i), quantity: (i * 7) % 90 })),
  quotes: Array.from({ length: SYMBOLS }, (_, i) => ({ symbol: symbol(i), price: 20 + i * 1.37, marketDataType: i % 3 ? "realtime" : "delayed" })),
  marketClock: { session: "regular" },
};

describe("page planning", () => {
  bench(`plan ${SYMBOLS} symbols across ${STRATEGIES} strategies`, () => {
    planRebalance({ userId: "u", brokerType: "ibkr", snapshot, signalsByStrategyId, allocations, riskLimits: DEFAULT_RISK_LIMITS, scheduledAt: "2026-03-20|15:40" });
  });

  bench(`verify ${STRATEGIES} signals`, () => {
    for (const signal of signed) verifyAndMap(signal, keys);
  });
});
