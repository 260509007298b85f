import { describe, expect, it } from "vitest";
import {
  belongsToStrategy,
  brokerStatusLevel,
  createRunLogEntry,
  formatPercent,
  formatQuantity,
  mergeRunLogs,
  orderEntryId,
  orderStatusLevel,
  planSummary,
  rebuildRunLogsFromIntents,
  targetSummary,
  validateStoredRunLogs,
  type RunLogEntry,
  type RunLogType,
} from "../../../src/domain/run-logs";
import type { ExecutionIntent } from "../../../src/domain/intents";
import { runLogText } from "../../../src/domain/run-logs/text";
import { keyed } from "../../../src/i18n/stored_text";

const BASE = Date.parse("2026-03-20T19:45:00.000Z");

function entry(n: number, overrides: Partial<RunLogEntry> = {}): RunLogEntry {
  return {
    id: `e${n}`,
    strategyId: "alpha",
    brokerType: "ibkr",
    at: new Date(BASE + n * 1000).toISOString(),
    type: "order_status",
    level: "info",
    details: {},
    ...overrides,
  };
}

describe("run-log entries", () => {
  it("get a default id, time and level from the clock and random source passed in", () => {
    const made = createRunLogEntry(
      { strategyId: "alpha", brokerType: "ibkr", type: "app_started", details: { channel: "Production", nested: { a: 1 }, bad: Number.POSITIVE_INFINITY, ok: true, n: 2 } },
      BASE,
      () => 0.5,
    );
    expect(made).toEqual({
      id: `strategy_log_${BASE}_80000000`,
      strategyId: "alpha",
      brokerType: "ibkr",
      at: "2026-03-20T19:45:00.000Z",
      type: "app_started",
      level: "info",
      details: { channel: "Production", ok: true, n: 2 },
    });
  });

  it("merge newest first, a new entry replacing the current one with its id", () => {
    const current = [entry(2), entry(1, { details: { message: "old" } })];
    expect(mergeRunLogs(current, [])).toBe(current);
    const merged = mergeRunLogs(current, [entry(1, { details: { message: "new" } }), entry(3)]);
    expect(merged.map((e) => e.id)).toEqual(["e3", "e2", "e1"]);
    expect(merged[2]!.details.message).toBe("new");
  });

  it("keep the 500 newest of one strategy and 2,000 in all", () => {
    const many = Array.from({ length: 600 }, (_, i) => entry(i));
    const merged = mergeRunLogs([], many);
    expect(merged).toHaveLength(500);
    expect(merged[0]!.id).toBe("e599");
    expect(merged.at(-1)!.id).toBe("e100");
    const wide = Array.from({ length: 2250 }, (_, i) => entry(i, { id: `w${i}`, strategyId: `s${i % 5}` }));
    const kept = mergeRunLogs([], wide);
    expect(kept).toHaveLength(2000);
    expect(kept.at(-1)!.id).toBe("w250");
  });

  it("belong to their strategy, and a failed batch to every strategy it names", () => {
    const batch = entry(1, { strategyId: "__execution_context_batch__", type: "signal_batch_failed", details: { affectedStrategyIds: "a,b" } });
    expect(belongsToStrategy(batch, "a")).toBe(true);
    expect(belongsToStrategy(batch, "b")).toBe(true);
    expect(belongsToStrategy(batch, "c")).toBe(false);
    expect(belongsToStrategy(entry(1, { details: { affectedStrategyIds: "a" } }), "a")).toBe(false);
  });
});

describe("stored run logs", () => {
  it("drop what is not a well-formed entry and clean the rest", () => {
    const stored = [
      { ...entry(1), at: "2026-03-20T15:45:01-04:00", details: { message: "x".repeat(3000), ["k".repeat(120)]: 1, o: {}, inf: Infinity } },
      { ...entry(2), at: "yesterday" },
      { ...entry(3), level: undefined },
      { ...entry(4), level: "debug" },
      { ...entry(5), type: "order_cancelled" },
      { ...entry(6), strategyId: "  " },
      { ...entry(7), brokerType: "tws" },
      { ...entry(8), id: 8 },
      { ...entry(9), id: "i".repeat(400), strategyId: "s".repeat(250), executionIntentId: "n".repeat(301) },
      "text",
      null,
    ];
    const kept = validateStoredRunLogs(stored);
    expect(kept.map((e) => e.id.slice(0, 3))).toEqual(["iii", "e1"]);
    const [long, first] = kept as [RunLogEntry, RunLogEntry];
    expect(first.at).toBe("2026-03-20T19:45:01.000Z");
    expect(first.details).toEqual({ message: "x".repeat(2000), ["k".repeat(100)]: 1 });
    expect([long.id.length, long.strategyId.length, long.executionIntentId!.length]).toEqual([300, 200, 300]);
    expect(validateStoredRunLogs({ entries: [] })).toEqual([]);
  });
});

describe("order entries and levels", () => {
  it("give one id per order state", () => {
    expect(orderEntryId("intent_1", "alpha", "intent_1:buy:SPY:1", " Partially-Filled ", 3, 101)).toBe(
      "strategy_log_intent_1_alpha_intent_1:buy:SPY:1_101_partially_filled_3",
    );
  });

  it.each([
    ["filled", "success"],
    ["Cancelled", "warn"],
    ["cancelling", "warn"],
    ["rejected", "error"],
    ["failed", "error"],
    ["unknown", "warn"],
    ["submitted", "info"],
  ] as const)("%s has level %s", (status, level) => {
    expect(orderStatusLevel(status)).toBe(level);
  });

  it.each([
    ["Filled", "success"],
    ["PartiallyFilled", "info"],
    ["Inactive", "error"],
    ["ApiCancelled", "warn"],
    ["Submitted", "info"],
  ] as const)("broker status %s has level %s", (status, level) => {
    expect(brokerStatusLevel(status)).toBe(level);
  });
});

describe("summaries", () => {
  it("write targets and cash in percent with one decimal", () => {
    expect(targetSummary({ targetPositions: [{ symbol: "SPY", weight: 0.6 }, { symbol: "QQQ", weight: 0.3 }], cashWeight: 0.1 })).toBe("SPY 60.0% + QQQ 30.0% + CASH 10.0%");
    expect(targetSummary({ targetPositions: [{ symbol: "SPY", weight: 1 }], cashWeight: 0 })).toBe("SPY 100.0%");
    expect(targetSummary({ targetPositions: [], cashWeight: 1 })).toBe("CASH 100.0%");
  });

  it("write the trading rows of a plan", () => {
    const rows = [
      { side: "sell", quantity: 3, symbol: "QQQ", orderType: "market", limitPrice: 103.011 },
      { side: "hold", quantity: 0, symbol: "IWM", orderType: "limit", limitPrice: 10 },
      { side: "buy", quantity: 29, symbol: "SPY", orderType: "limit", limitPrice: 501.5 },
    ];
    expect(planSummary({ rows })).toBe("SELL 3 QQQ MKT; BUY 29 SPY LMT @ $501.50");
  });
});

describe("texts", () => {
  it.each([
    [12.5, "12.5%"],
    [35, "35%"],
    [12.34, "12.34%"],
    [12.345, "12.35%"],
    [undefined, "--"],
  ])("percent %s is %s", (value, text) => {
    expect(formatPercent(value)).toBe(text);
  });

  it.each([
    [1234, "1,234"],
    [2.5, "2.5"],
    [0.12345, "0.1235"],
    [3.1, "3.1"],
  ])("quantity %s is %s", (value, text) => {
    expect(formatQuantity(value)).toBe(text);
  });

  const order = { symbol: "SPY", side: "buy", quantity: 1200, orderId: 101, orderType: "LMT", limitPrice: 501.5, filledQuantity: 1200, averageFillPrice: 500.125, mergedPortfolio: true };
  const rows: Array<[RunLogType, Record<string, string | number | boolean>, string, string, string, string]> = [
    ["order_status", { ...order, status: "PartiallyFilled" }, "Order partially filled · BUY 1,200 SPY", "IBKR #101 · Limit $501.50 · Filled 1,200 @ $500.125 · Account-level merged order", "订单部分成交 · 买入 1,200 SPY", "IBKR #101 · 限价 $501.50 · 已成交 1,200 @ $500.125 · 账户合并订单"],
    ["order_submitted", { symbol: "QQQ", side: "SELL", orderType: "MKT", filledQuantity: 0, message: "queued" }, "Order submitted · SELL -- QQQ", "Market order · queued", "订单已提交 · 卖出 -- QQQ", "市价单 · queued"],
    ["order_status", { symbol: "QQQ", side: "sell", quantity: 2, status: "Cancelled", orderType: "STP" }, "Order cancelled · SELL 2 QQQ", "STP", "订单已取消 · 卖出 2 QQQ", "STP"],
    // A child settled with no evidence once its day ended: named with its order id, in the page's language.
    ["order_status", { ...order, orderId: 4711, filledQuantity: 0, status: "Unknown", message: "x", messageText: JSON.stringify(keyed.run("childOutcomeUnknown", "IBKR")) }, "Order outcome unknown: check the broker · BUY 1,200 SPY", "IBKR #4711 · Limit $501.50 · Account-level merged order · IBKR gave no evidence of this order before its trading day ended; its outcome is unknown: check IBKR", "订单结果未知：请核对券商 · 买入 1,200 SPY", "IBKR #4711 · 限价 $501.50 · 账户合并订单 · 该订单的交易日结束前 IBKR 未给出任何依据；结果未知：请核对 IBKR"],
    ["execution_plan_ready", { orderCount: 4, mergedPortfolio: true, planSummary: "BUY 98 SPY LMT @ $501.50" }, "Execution plan calculated", "4 planned order(s) · Account-level merged plan · BUY 98 SPY LMT @ $501.50", "执行计划已计算", "4 笔计划订单 · 账户合并计划 · BUY 98 SPY LMT @ $501.50"],
    ["strategy_added", { allocationPercent: 12.5, executionSession: "after_hours", scheduledTime: "16:05" }, "Strategy added", "Allocation 12.5% · After-hours 16:05 ET · IBKR", "策略已添加", "分配比例 12.5% · 盘后 16:05 ET · IBKR"],
    ["schedule_changed", { previousScheduledTime: "10:05", executionSession: "overnight" }, "Execution schedule changed", "Regular session 10:05 ET → Overnight -- ET", "运行时间已调整", "美股盘中 10:05 ET → 夜盘 -- ET"],
    ["signal_batch_failed", { affectedStrategyCount: 2, message: "timed out" }, "Signal batch connection failed", "The shared request for 2 strategies failed · timed out", "策略信号批次连接失败", "2 个策略共用的请求失败 · timed out"],
    ["signal_failed", {}, "Execution signal fetch failed", "No verifiable execution signal was returned", "执行信号获取失败", "服务未返回可验证的执行信号"],
    ["signal_refresh_started", { purpose: "scheduled_preflight" }, "Fetching execution signal", "Scheduled preflight refresh", "开始获取执行信号", "计划运行前刷新"],
    ["execution_completed", { message: "done" }, "Strategy execution completed", "IBKR created 0 order(s) · done", "本次策略执行已完成", "IBKR 已创建 0 笔订单 · done"],
    ["app_started", {}, "Desktop executor started", "IBKR · Production · Waiting for the scheduled strategy time", "桌面执行器已启动", "IBKR · Production · 正在等待策略计划时间"],
  ];
  it.each(rows)("%s %j", (type, details, enTitle, enDetail, zhTitle, zhDetail) => {
    const e = entry(1, { type, details });
    expect(runLogText(e, "en")).toEqual({ title: enTitle, detail: enDetail });
    expect(runLogText(e, "zh-CN")).toEqual({ title: zhTitle, detail: zhDetail });
  });

  // A Longbridge run's entries name Longbridge wherever the text names the broker.
  const longbridge: Array<[RunLogType, Record<string, string | number | boolean>, string, string]> = [
    ["order_status", { ...order, orderId: "701", status: "Filled" }, "LONGBRIDGE #701 · Limit $501.50 · Filled 1,200 @ $500.125 · Account-level merged order", "LONGBRIDGE #701 · 限价 $501.50 · 已成交 1,200 @ $500.125 · 账户合并订单"],
    ["execution_completed", { submittedOrderCount: 2, message: "done" }, "LONGBRIDGE created 2 order(s) · done", "LONGBRIDGE 已创建 2 笔订单 · done"],
    ["quote_recovery_started", { symbols: "SPY" }, "SPY · LONGBRIDGE has not returned a usable quote; retrying automatically", "SPY · LONGBRIDGE 暂未返回有效报价，正在自动重试"],
    ["quote_recovery_succeeded", { symbols: "SPY" }, "SPY · Fresh LONGBRIDGE quotes are available", "SPY · 已获取新的 LONGBRIDGE 行情"],
  ];
  it.each(longbridge)("a Longbridge %s %j names its broker", (type, details, enDetail, zhDetail) => {
    const e = { ...entry(1, { type, details }), brokerType: "longbridge" as const };
    expect(runLogText(e, "en").detail).toBe(enDetail);
    expect(runLogText(e, "zh-CN").detail).toBe(zhDetail);
    expect(runLogText(e, "en").detail).not.toContain("IBKR");
  });

  it("shows the effective time in New York time", () => {
    const e = entry(1, { type: "signal_received", details: { adopted: true, targetSummary: "SPY 100.0%", effectiveAt: "2026-03-20T19:40:00Z" } });
    const en = runLogText(e, "en");
    expect(en.title).toBe("Execution signal adopted");
    expect(en.detail).toMatch(/^SPY 100\.0% · Effective Mar 20, 15:40 ET$/);
    expect(runLogText({ ...e, details: { effectiveAt: "soon" } }, "en")).toEqual({ title: "Latest signal fetched", detail: "" });
  });
});

describe("rebuild from intents", () => {
  const child = (n: number, extra: object) => ({
    id: `intent_1:buy:SPY:${n}`, sequence: n, side: "buy", symbol: "SPY", requestedQuantity: 10, limitPrice: 501.5,
    protectedNotional: 5015, orderType: "LMT", status: "planned", filledQuantity: 0, averageFillPrice: 0, ...extra,
  });
  const intent = {
    schemaVersion: 4, id: "intent_1", strategyId: "alpha+beta", signalId: "a+b", brokerType: "ibkr", executionSession: "regular",
    localAccountHash: "ibkr_x", status: "partially_filled", createdAt: "2026-03-20T19:45:00Z", startedAt: "2026-03-20T19:45:00Z",
    updatedAt: "2026-03-20T19:50:00Z", message: "Broker outcome is unresolved: lost", totalBuyNotional: 0, totalSellNotional: 0,
    estimatedPacingSeconds: 5, strategyContributions: [{ strategyId: "alpha" }, { strategyId: "beta" }], targetRows: [], riskSnapshot: {},
    children: [
      child(1, { brokerOrderId: 101, status: "filled", filledQuantity: 10, averageFillPrice: 500, submittedAt: "2026-03-20T19:46:00Z", completedAt: "20260320 15:47:00" }),
      child(2, { brokerOrderId: 102, status: "submitted", orderType: "market" }),
      child(3, {}),
      { ...child(4, {}), side: "short" },
    ],
  } as unknown as ExecutionIntent;

  it("writes the plan, every order with an id and the outcome for each contributing strategy", () => {
    const rebuilt = rebuildRunLogsFromIntents([intent, { schemaVersion: 1 }, null]);
    const alpha = rebuilt.filter((e) => e.strategyId === "alpha");
    expect(alpha.map((e) => [e.id, e.type, e.level, e.at])).toEqual([
      ["strategy_log_intent_1_alpha_intent_1:buy:SPY:2_102_submitted_0", "order_submitted", "info", "2026-03-20T19:50:00.000Z"],
      ["strategy_log_intent_1_alpha_history_execution_unresolved", "execution_unresolved", "warn", "2026-03-20T19:50:00.000Z"],
      ["strategy_log_intent_1_alpha_intent_1:buy:SPY:1_101_filled_10", "order_status", "success", "2026-03-20T19:46:00.000Z"],
      ["strategy_log_intent_1_alpha_plan", "execution_plan_ready", "info", "2026-03-20T19:45:00.000Z"],
    ]);
    expect(alpha[3]!.details).toEqual({ orderCount: 3, mergedPortfolio: true, planSummary: "BUY 10 SPY LMT @ $501.50; BUY 10 SPY MKT; BUY 10 SPY LMT @ $501.50" });
    expect(alpha[0]!.details).toMatchObject({ orderType: "MKT", orderId: 102, status: "submitted", mergedPortfolio: true });
    expect(alpha[1]!.details).toEqual({ submittedOrderCount: 2, message: "Broker outcome is unresolved: lost" });
    expect(rebuilt.filter((e) => e.strategyId === "beta")).toHaveLength(4);
    expect(validateStoredRunLogs(rebuilt)).toHaveLength(rebuilt.length);
  });

  it("counts an intent whose children all filled as completed, and a failed one as failed", () => {
    const filled = { ...intent, strategyContributions: [{ strategyId: "alpha" }], children: [intent.children[0]] } as unknown as ExecutionIntent;
    expect(rebuildRunLogsFromIntents([filled]).map((e) => e.type)).toContain("execution_completed");
    const failed = { ...intent, status: "failed", message: "", children: [] } as unknown as ExecutionIntent;
    const result = rebuildRunLogsFromIntents([failed]).find((e) => e.type === "execution_failed")!;
    expect(result.level).toBe("error");
    expect(result.details.message).toBe("Local IBKR execution history migrated");
    const longbridge = rebuildRunLogsFromIntents([{ ...failed, brokerType: "longbridge" } as unknown as ExecutionIntent]).find((e) => e.type === "execution_failed")!;
    expect(longbridge.details.message).toBe("Local Longbridge execution history migrated");
  });

  it("rebuilds a reconciled batch with a child of unknown outcome as one to check at the broker, the child with its order id", () => {
    const unknown = { ...intent, status: "reconciled", strategyContributions: [{ strategyId: "alpha" }], children: [intent.children[0], { ...intent.children[1], status: "unknown" }] } as unknown as ExecutionIntent;
    const rebuilt = rebuildRunLogsFromIntents([unknown]);
    expect(rebuilt.find((e) => e.id.endsWith("_history_execution_unresolved"))).toMatchObject({ type: "execution_unresolved", level: "warn" });
    expect(rebuilt.find((e) => e.details.status === "unknown")).toMatchObject({ type: "order_status", level: "warn", details: { orderId: 102 } });
    expect(runLogText(rebuilt.find((e) => e.details.status === "unknown")!, "en").title).toBe("Order outcome unknown: check the broker · BUY 10 SPY");
  });
});
