import { describe, expect, it } from "vitest";
import { INTENT_MESSAGES, type ExecutionIntent } from "../../src/domain/intents";
import { DEFAULT_RISK_LIMITS, planRebalance } from "../../src/domain/planner";
import { durationText, leftOutOfEstimate, percentText, reconciledResult, shownChildStatus } from "../../src/views/workspace/logic";
import { INTENTS, SNAPSHOT, allocation, signal } from "./fixture";

describe("workspace numbers", () => {
  it("percentages show one decimal, two below 0.1", () => {
    for (const [value, text] of [
      [0, "0.0%"],
      [0.05, "0.05%"],
      [0.01, "0.01%"],
      [0.1, "0.1%"],
      [40, "40.0%"],
      [99.99, "100.0%"],
    ] as const) {
      expect(percentText(value), String(value)).toBe(text);
    }
  });

  it("durations keep the two largest units and drop a zero second unit", () => {
    for (const [seconds, en, zh] of [
      [35 * 60, "35m", "35分"],
      [3600, "1h", "1小时"],
      [3600 + 60 * 25, "1h 25m", "1小时25分"],
      [86400 * 2 + 3600 * 3 + 59, "2d 3h", "2天3小时"],
      [45, "45s", "45秒"],
      [61, "1m 1s", "1分1秒"],
    ] as const) {
      expect(durationText(seconds, "en"), String(seconds)).toBe(en);
      expect(durationText(seconds, "zh-CN"), String(seconds)).toBe(zh);
    }
  });
});

describe("the history's child statuses and results", () => {
  const base = INTENTS[0]!;
  const withChildren = (status: ExecutionIntent["status"], children: Array<Partial<ExecutionIntent["children"][number]>>, message?: string): ExecutionIntent => ({
    ...base,
    status,
    message,
    children: children.map((c, i) => ({ ...base.children[0]!, sequence: i + 1, id: `c${i}`, brokerOrderId: undefined, filledQuantity: 0, requestedQuantity: 10, status: "planned", ...c })),
  });

  it("shows a never-sent child of a finished batch as not submitted and settles a reconciled batch's open children", () => {
    const cases: Array<[ExecutionIntent["status"], Partial<ExecutionIntent["children"][number]>, string]> = [
      ["failed", { status: "planned" }, "not_submitted"],
      ["submitted", { status: "planned" }, "planned"],
      ["filled", { status: "planned", brokerOrderId: 7 }, "planned"],
      ["reconciled", { status: "submitted", brokerOrderId: 7, filledQuantity: 10 }, "filled"],
      ["reconciled", { status: "partially_filled", brokerOrderId: 7, filledQuantity: 3 }, "cancelled"],
      ["reconciled", { status: "cancelling", brokerOrderId: 7 }, "cancelled"],
      ["reconciled", { status: "submitted" }, "submitted"],
      ["reconciled", { status: "rejected", brokerOrderId: 7 }, "rejected"],
      ["reconciled", { status: "unknown", brokerOrderId: 7 }, "unknown"],
      ["reconciled", { status: "unknown" }, "unknown"],
      // Settled as never sent: not submitted; a child the broker rejected keeps its own word.
      ["reconciled", { status: "failed", message: INTENT_MESSAGES.childNotFound }, "not_submitted"],
      ["reconciled", { status: "failed", brokerOrderId: 7, message: INTENT_MESSAGES.childNotFound }, "failed"],
      ["failed", { status: "failed", message: "Longbridge rejected the order" }, "failed"],
    ];
    for (const [batch, child, shown] of cases) {
      const intent = withChildren(batch, [child]);
      expect(shownChildStatus(intent, intent.children[0]!), `${batch} ${JSON.stringify(child)}`).toBe(shown);
    }
  });

  it("names a reconciled batch's result, first match wins, counting fills at most up to each request", () => {
    const cases: Array<[Array<Partial<ExecutionIntent["children"][number]>>, string | undefined, string, number, number]> = [
      [[{ filledQuantity: 10, brokerOrderId: 1 }, { filledQuantity: 15, requestedQuantity: 5, brokerOrderId: 2 }], undefined, "filled", 15, 15],
      [[{ filledQuantity: 12, brokerOrderId: 1 }, { filledQuantity: 0, brokerOrderId: 2 }], undefined, "partial", 10, 20],
      [[{ brokerOrderId: 1 }], "Broker positions match the frozen targets after reconciliation", "position", 0, 10],
      [[{ brokerOrderId: 1 }], "something else", "noFill", 0, 10],
      [[{}], undefined, "notSubmitted", 0, 10],
      // A child of unknown outcome wins over what the others add up to.
      [[{ filledQuantity: 10, brokerOrderId: 1 }, { status: "unknown", brokerOrderId: 2 }], undefined, "unknown", 10, 20],
    ];
    for (const [children, message, kind, filled, requested] of cases) {
      expect(reconciledResult(withChildren("reconciled", children, message)), kind).toEqual({ kind, filled, requested });
    }
    expect(reconciledResult(withChildren("failed", [{}]))).toBeNull();
  });
});

describe("what an estimate leaves out", () => {
  it("names a target with no quote, a trade under the minimum and a target smaller than one share, and nothing the account holds at target", () => {
    const account = { ...SNAPSHOT, positions: [{ symbol: "VIG", quantity: 97, averageCost: 190 }], quotes: SNAPSHOT.quotes.filter((q) => q.symbol !== "QQQ") };
    // 40 % of 250,000 less a 2 % buffer is 98,000 to place.
    const targets: Array<[string, number]> = [["QQQ", 0.3], ["SCHD", 0.003], ["SPY", 0.004], ["VIG", 0.2]];
    const plan = planRebalance({
      userId: "u",
      brokerType: "longbridge",
      snapshot: account,
      signalsByStrategyId: { s: signal("s", targets, 1 - 0.507) },
      allocations: [allocation("s", "S", 40)],
      riskLimits: DEFAULT_RISK_LIMITS,
    });
    expect(leftOutOfEstimate(plan)).toEqual([
      { symbol: "QQQ", reason: "no_quote" },
      // 294 of SCHD is 10 shares, $281 of trade.
      { symbol: "SCHD", reason: "below_minimum" },
      // 392 is less than one SPY share.
      { symbol: "SPY", reason: "share_above_target" },
    ]);
  });
});
