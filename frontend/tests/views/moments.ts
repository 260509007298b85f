// The workspace at the moments its next-run texts must tell the truth: before an instant whose
// signal has lapsed, while a run executes and just after it, after a refusal that settled its
// instant, and while the other broker's strategies wait. The component tests and the screenshot
// run share them. Wednesday 16 December 2026; US Momentum Rotation runs at 11:00 New York time
// (16:00 UTC).
import type { Gate } from "../../src/domain/gates/gates";
import type { ExecutionIntent, IntentChild } from "../../src/domain/intents";
import type { Locale } from "../../src/i18n";
import type { AutomaticRunOutcome } from "../../src/state/local_state";
import type { WorkspaceModel } from "../../src/views/workspace/model";
import { ADOPTED, ALLOCATIONS, allocation, child, INTENTS, signal } from "./fixture";

// Every gate of the next run passing.
export const PASSING_GATES: Gate[] = [
  { id: "auth", label: "Authenticated session", status: "pass", detail: "Local client has an authenticated session" },
  { id: "broker", label: "Broker connection", status: "pass", detail: "IBKR Gateway/TWS paper snapshot connected" },
  { id: "market", label: "Trading hours", status: "pass", detail: "U.S. regular trading hours are open" },
  { id: "quotes", label: "Order pricing", status: "pass", detail: "Quotes are under five minutes old" },
];

export const INSTANT = "2026-12-16T16:00:00.000Z";
export const NEXT_INSTANT = "2026-12-17T16:00:00.000Z";
const YESTERDAY = "2026-12-15T16:00:00.000Z";
const KEY = `us-momentum@${INSTANT}`;

// Dividend Core is paused: the next run the panel names is US Momentum Rotation's.
const AT_ELEVEN = ALLOCATIONS.map((a) => (a.strategyId === "us-momentum" ? { ...a, scheduledTime: "11:00" } : a.strategyId === "dividend-core" ? { ...a, paused: true } : a));

// The only signal is in force 09:00-10:58.
const LAPSING = { ...ADOPTED, "us-momentum": signal("us-momentum", [["QQQ", 0.6], ["SPY", 0.3]], 0.1, { effectiveAt: "2026-12-16T14:00:00.000Z", expiresAt: "2026-12-16T15:58:00.000Z" }) };

// A child of the run, with the broker's order id once it has one.
function runChild(n: number, side: "sell" | "buy", symbol: string, status: IntentChild["status"], orderId?: number): IntentChild {
  const filled = status === "filled" ? { filledQuantity: 10, averageFillPrice: 520 } : {};
  return child("intent_run", n, side, symbol, { status, ...filled, ...(orderId === undefined ? {} : { brokerOrderId: orderId }) });
}

// Six children: two sells filled, a buy with the broker, three still to go.
function runIntent(done: boolean): ExecutionIntent {
  const children = done
    ? [runChild(1, "sell", "SCHD", "filled", 301), runChild(2, "sell", "SCHD", "filled", 302), runChild(3, "buy", "QQQ", "filled", 303), runChild(4, "buy", "QQQ", "filled", 304), runChild(5, "buy", "SPY", "filled", 305), runChild(6, "buy", "SPY", "filled", 306)]
    : [runChild(1, "sell", "SCHD", "filled", 301), runChild(2, "sell", "SCHD", "filled", 302), runChild(3, "buy", "QQQ", "submitted", 303), runChild(4, "buy", "QQQ", "planned"), runChild(5, "buy", "SPY", "planned"), runChild(6, "buy", "SPY", "planned")];
  const base = INTENTS[0]!;
  return {
    ...base,
    id: "intent_run",
    scheduledAt: KEY,
    status: done ? "filled" : "submitted",
    createdAt: "2026-12-16T16:00:05Z",
    updatedAt: done ? "2026-12-16T16:00:31Z" : "2026-12-16T16:00:12Z",
    startedAt: "2026-12-16T16:00:05Z",
    children,
  };
}

// Two sells filled, the third cancelled unfilled by the broker, so no buy was sent.
function stoppedIntent(): ExecutionIntent {
  const cancelled = child("intent_run", 3, "sell", "SCHD", { status: "cancelled", brokerOrderId: 303 });
  return {
    ...runIntent(false),
    status: "failed",
    message: "A sell child did not fill completely; no buy orders were submitted",
    updatedAt: "2026-12-16T16:00:31Z",
    completedAt: "2026-12-16T16:00:31Z",
    // The holdings the run was to reach; the account holds SCHD 500, QQQ 100 and SPY 40.
    targetRows: [
      { symbol: "SCHD", side: "sell", currentQuantity: 530, targetQuantity: 470, expectedQuantity: 470, requestedQuantity: 60 },
      { symbol: "QQQ", side: "buy", currentQuantity: 100, targetQuantity: 120, expectedQuantity: 120, requestedQuantity: 20 },
      { symbol: "SPY", side: "buy", currentQuantity: 40, targetQuantity: 60, expectedQuantity: 60, requestedQuantity: 20 },
    ],
    children: [runChild(1, "sell", "SCHD", "filled", 301), runChild(2, "sell", "SCHD", "filled", 302), cancelled, runChild(4, "buy", "QQQ", "planned"), runChild(5, "buy", "QQQ", "planned"), runChild(6, "buy", "SPY", "planned")],
  };
}

function outcome(status: AutomaticRunOutcome["status"], message: string, recordedAt: string, gateIds: string[] = [], text?: AutomaticRunOutcome["text"]): AutomaticRunOutcome {
  return { id: `ibkr:${KEY}`, brokerType: "ibkr", boundaryIds: [KEY], strategyIds: ["us-momentum"], status, recordedAt, message, gateIds, ...(text ? { text } : {}) };
}

export const MOMENTS: Record<string, (locale: Locale) => Partial<WorkspaceModel>> = {
  // 10:59: the signal expired at 10:58, the run is at 11:00.
  "signal-lapsed": () => ({ now: Date.parse("2026-12-16T15:59:00Z"), allocations: AT_ELEVEN, adoptedSignals: LAPSING, lastBoundaries: { "us-momentum": YESTERDAY }, gates: PASSING_GATES }),
  // 11:00:20: the run's orders are going out; its own intent is open.
  running: () => ({
    now: Date.parse("2026-12-16T16:00:20Z"),
    allocations: AT_ELEVEN,
    lastBoundaries: { "us-momentum": INSTANT },
    gates: PASSING_GATES,
    intents: [runIntent(false), ...INTENTS],
    runningIntentId: "intent_run",
    outcomes: [outcome("submitted", "Submitted for broker execution: IBKR returned an order ID", "2026-12-16T16:00:12Z", [], { key: "run.submittedOrderId", args: ["IBKR"] })],
  }),
  // 11:00:40: the run filled 6/6; the next run is tomorrow's.
  ran: () => ({
    now: Date.parse("2026-12-16T16:00:40Z"),
    allocations: AT_ELEVEN,
    lastBoundaries: { "us-momentum": INSTANT },
    gates: PASSING_GATES,
    intents: [runIntent(true), ...INTENTS],
    outcomes: [
      outcome("submitted", "Submitted for broker execution: IBKR created 6 order(s); Paper rebalance completed", "2026-12-16T16:00:31Z", [], {
        key: "run.created",
        args: ["IBKR", 6, "Paper rebalance completed"],
      }),
    ],
  }),
  // 11:00:08: refused for want of an authorization; settled, so the next attempt is tomorrow's.
  "refused-settled": () => ({
    now: Date.parse("2026-12-16T16:00:08Z"),
    allocations: AT_ELEVEN,
    lastBoundaries: { "us-momentum": YESTERDAY },
    gates: PASSING_GATES,
    outcomes: [
      outcome("skipped", "Not executed: signed execution authorization was not issued for the current broker account", "2026-12-16T16:00:05Z", ["authorization"], { key: "run.authorizationMissing" }),
    ],
  }),
  // 11:00:40: the broker cancelled the third sell unfilled, so no buy was sent: stopped part-way.
  stopped: () => ({
    now: Date.parse("2026-12-16T16:00:40Z"),
    allocations: AT_ELEVEN,
    lastBoundaries: { "us-momentum": INSTANT },
    gates: PASSING_GATES,
    intents: [stoppedIntent(), ...INTENTS],
    outcomes: [
      outcome("stopped", "Stopped part-way: IBKR filled 2 of 6 order(s); A sell child did not fill completely; no buy orders were submitted", "2026-12-16T16:00:31Z", [], {
        key: "run.stopped",
        args: ["IBKR", 2, 6, "A sell child did not fill completely; no buy orders were submitted"],
      }),
    ],
  }),
  // Saturday noon: Friday's signal lapsed at 16:00; Monday's run fetches Monday's signal.
  "signal-lapsed-weekend": () => ({
    now: Date.parse("2026-12-19T17:00:00Z"),
    allocations: AT_ELEVEN,
    adoptedSignals: { ...ADOPTED, "us-momentum": signal("us-momentum", [["QQQ", 0.6], ["SPY", 0.3]], 0.1, { effectiveAt: "2026-12-18T14:00:00.000Z", expiresAt: "2026-12-18T21:00:00.000Z" }) },
    lastBoundaries: { "us-momentum": "2026-12-18T16:00:00.000Z" },
    gates: PASSING_GATES,
  }),
  // 11:25, the laptop awake again: refused at 11:00 for want of a verified target, the refusal
  // is kept past its grace.
  "refused-kept": () => ({
    now: Date.parse("2026-12-16T16:25:00Z"),
    allocations: AT_ELEVEN,
    adoptedSignals: LAPSING,
    lastBoundaries: { "us-momentum": INSTANT },
    gates: PASSING_GATES,
    outcomes: [
      outcome("skipped", "Not executed: verified targets are missing (US Momentum Rotation)", "2026-12-16T16:00:06Z", ["signal"], { key: "run.verifiedTargetsMissing", args: [["US Momentum Rotation"]] }),
    ],
  }),
  // 11:00:20: the core refused the run: the authorization names another broker account.
  "other-account": () => ({
    now: Date.parse("2026-12-16T16:00:20Z"),
    allocations: AT_ELEVEN,
    lastBoundaries: { "us-momentum": INSTANT },
    gates: PASSING_GATES,
    outcomes: [
      outcome("blocked", "Not executed: Execution authorization belongs to another broker account; no order was submitted to IBKR", "2026-12-16T16:00:12Z", [], {
        key: "run.nothingSent",
        args: ["IBKR", "Execution authorization belongs to another broker account"],
      }),
    ],
  }),
  // Longbridge active, its connection's account read failed; the IBKR strategies wait.
  "other-broker": () => ({
    broker: "longbridge",
    connected: { ibkr: true, longbridge: false },
    snapshot: null,
    allocations: [...ALLOCATIONS, allocation("global-macro", "Global Macro Balanced", 30, { brokerType: "longbridge", scheduledTime: "10:30" })],
    adoptedSignals: { "global-macro": signal("global-macro", [["VTI", 0.7]], 0.3) },
    gates: PASSING_GATES,
    connectionFailures: { longbridge: { step: "account_read", message: "Longbridge account request returned HTTP 500" } },
  }),
};

