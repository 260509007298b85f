// The list of texts with which the core refuses a run before its first order (written by the
// core's test build, whose tests drive each refusal): every one of them, of either broker,
// settles the run as not sent and leaves the account free for its next run.
import { describe, expect, it } from "vitest";
import {
  INTENT_MESSAGES as M,
  intentMessages,
  NOTHING_SENT_TEXTS,
  applyCommandError,
  applyProgress,
  applyReceipt,
  createIntent,
  existingIntentIds,
  failedBeforeSubmission,
  hasUnresolvedIbkrBatch,
  hasUnresolvedLongbridgeBatch,
  showsFailureBeforeSubmission,
  type ExecutionIntent,
} from "../../../src/domain/intents";
import { DEFAULT_RISK_LIMITS, planRebalance } from "../../../src/domain/planner";
import type { BrokerType } from "../../../src/domain/broker";

const HASH = "ibkr_0123456789abcdef01234567";
const START = "2026-03-20T19:45:00.000Z";
const LATER = "2026-03-20T19:45:05.000Z";
const SIGNAL = { signalId: "sig-a", targetMode: "positions", targetPositions: [{ symbol: "SPY", weight: 1 }], cashWeight: 0, allowedInstruments: ["SPY"] };
const ALLOCATIONS = [{ strategyId: "alpha", strategyName: "Alpha", allocationPercent: 50, enabled: true }];

function planned(brokerType: BrokerType): ExecutionIntent {
  const snapshot = {
    localAccountHash: HASH,
    netLiquidation: 100_000,
    positions: [],
    quotes: [{ symbol: "SPY", price: 500, marketDataType: "realtime" }],
    marketClock: { session: "regular" },
  };
  const riskLimits = { ...DEFAULT_RISK_LIMITS };
  const plan = planRebalance({ userId: "u", brokerType, snapshot, signalsByStrategyId: { alpha: SIGNAL }, allocations: ALLOCATIONS, riskLimits, scheduledAt: "k" });
  return createIntent({ plan, allocations: ALLOCATIONS, brokerType, snapshot, riskLimits, signalsByStrategyId: { alpha: SIGNAL }, startedAt: START });
}

// A text the core could give for an entry: each placeholder filled with a sample.
const SAMPLES: Readonly<Record<string, string>> = {
  symbol: "QQQ", session: "Regular", currency: "EUR", clock: "AfterHours", requested: "Regular", keys: "NetLiquidation",
  detail: "attempt 1: refused", context: "",
};
const instance = (entry: string) => entry.replace(/\{([a-z]+)\}/g, (_m, name: string) => SAMPLES[name] ?? "x");

const blocked = (intents: ExecutionIntent[], broker: BrokerType) =>
  broker === "longbridge" ? hasUnresolvedLongbridgeBatch(intents) : hasUnresolvedIbkrBatch(intents, HASH);

const rows = NOTHING_SENT_TEXTS.flatMap((entry) => (["ibkr", "longbridge"] as const).map((broker) => [broker, instance(entry)] as const));

describe("a refusal before the first order", () => {
  it.each(rows)("%s: %s", (broker, text) => {
    const errored = applyCommandError(planned(broker), text, LATER);
    // The prefix names the run's broker.
    expect([errored.status, errored.message, errored.completedAt]).toEqual(["failed", intentMessages(broker).notSubmittedPrefix + text, LATER]);
    expect(failedBeforeSubmission(errored)).toBe(true);
    // The account is free, and the run's intent id may be planned again.
    expect(blocked([errored], broker)).toBe(false);
    expect(existingIntentIds([errored])).toEqual([]);

    const receipt = { intentId: errored.id, localAccountHash: HASH, accountEnvironment: "paper", status: "failed" as const, message: text, sellOrders: [], buyOrders: [], startedAt: START, completedAt: LATER, executionSession: "regular" as const };
    const received = applyReceipt(planned(broker), receipt as never);
    expect(received.status).toBe("failed");
    expect(blocked([received], broker)).toBe(false);
  });

  it("is still unresolved once a child has an order id", () => {
    const sent = applyProgress(planned("ibkr"), {
      childId: planned("ibkr").children[0]!.id, sequence: 1, orderId: 7, symbol: "SPY", side: "buy", requestedQuantity: 29,
      filledQuantity: 0, orderType: "LMT", limitPrice: 501.5, averageFillPrice: 0, status: "Submitted", at: START,
    });
    const errored = applyCommandError(sent, instance(NOTHING_SENT_TEXTS[2]!), LATER);
    expect(errored.status).toBe("submitted");
    expect(hasUnresolvedIbkrBatch([errored], HASH)).toBe(true);
  });
});

describe("texts that do not show nothing was sent", () => {
  it.each([
    "A sell child did not fill completely; no buy orders were submitted",
    "Broker positions do not match the frozen execution targets",
    "Unable to submit SPY order: the socket closed",
    "SPY order stream failed: the socket closed",
    "Longbridge positions do not match the frozen execution targets",
    "connection reset by peer",
    "Managed Gateway is read-only; order submission is disabled.",
    "Error: Managed Gateway is read-only; order submission is disabled",
  ])("%s", (text) => {
    expect(showsFailureBeforeSubmission(text)).toBe(false);
    const errored = applyCommandError(planned("ibkr"), text, LATER);
    expect([errored.status, errored.message]).toEqual(["submitted", M.unresolvedPrefix + text]);
    expect(hasUnresolvedIbkrBatch([errored], HASH)).toBe(true);
  });
});
