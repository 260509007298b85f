// How long the page takes to plan 200 symbols across 20 strategies, and to verify 20 signals.
// Run by hand: npm run bench. Not part of the tests.
import { bench, describe } from "vitest";
import { DEFAULT_RISK_LIMITS, planRebalance, type PlanAllocation, type PlanSignal } from "../src/domain/planner";
import { verifyAndMap } from "../src/domain/signals";
import { TRUSTED_KEYS as keys } from "../src/domain/signals/trusted_keys";
import { signed as sign, v2Fields } from "../tests/support/signing";

const STRATEGIES = 20;
const SYMBOLS = 200;
const PER_STRATEGY = 20;

const symbol = (i: number) => `S${String(i).padStart(3, "0")}`;

// Each strategy targets 20 of the 200 symbols, overlapping its neighbours.
const signed = Array.from({ length: STRATEGIES }, (_, s) => {
  const targets = Array.from({ length: PER_STRATEGY }, (_, k) => ({ symbol: symbol((s * 10 + k) % SYMBOLS), weight: 0.045 }));
  return sign(
    v2Fields({
      signal_id: `sig-${s}`,
      strategy_id: `strategy-${String(s).padStart(2, "0")}`,
      target_positions: targets,
      allowed_instruments: targets.map((t) => t.symbol),
    }),
  );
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
