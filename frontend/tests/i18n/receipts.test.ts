import { describe, expect, it } from "vitest";
import list from "../../src/i18n/receipt_texts.json";
import { RECEIPT_TEXTS_ZH, receiptText } from "../../src/i18n/receipts";
import { runLogText } from "../../src/domain/run-logs/text";
import { keyed, renderStored } from "../../src/i18n/stored_text";
import { eventText } from "../../src/views/diagnostics_model";
import type { RunLogEntry } from "../../src/domain/run-logs/types";

describe("the core's receipt texts", () => {
  it("has a Chinese text for every receipt text the core writes, and none the core does not write", () => {
    // A text both brokers' runs can carry is listed once per broker.
    const core = [...new Set(list.texts.map((t) => t.text))].sort();
    expect(Object.keys(RECEIPT_TEXTS_ZH).sort()).toEqual(core);
    for (const text of core) {
      const zh = RECEIPT_TEXTS_ZH[text]!;
      expect(/\p{Script=Han}/u.test(zh), text).toBe(true);
      expect(zh.includes("{symbol}"), text).toBe(text.includes("{symbol}"));
    }
  });

  it("writes a receipt's message in the page's language, its symbol kept, and leaves a message it does not know as it came", () => {
    const rows: Array<[string, string]> = [
      ["Paper rebalance completed", "模拟账户调仓已完成"],
      ["Live Longbridge rebalance completed", "Longbridge 实盘调仓已完成"],
      ["QQQ positions did not show the filled child in time; no later child was submitted", "QQQ 持仓未及时显示已成交的子单；后续子单未提交"],
      ["Longbridge position for BRK.B did not reflect the filled order; remaining orders were stopped", "Longbridge BRK.B 持仓未反映已成交订单；其余订单已停止"],
      ["Execution authorization belongs to another broker account", "执行授权属于另一个券商账户"],
      // Not the whole text: the broker's own words follow, so it stays as it came.
      ["Paper rebalance completed after a retry", "Paper rebalance completed after a retry"],
      ["SPY order stream failed: the socket closed", "SPY order stream failed: the socket closed"],
    ];
    for (const [message, zh] of rows) {
      expect(receiptText(message, "zh-CN"), message).toBe(zh);
      expect(receiptText(message, "en"), message).toBe(message);
    }
  });

  it("reads through the outcome, the run log and the audit event of a run on the Chinese page", () => {
    expect(renderStored(keyed.run("created", "Longbridge", 2, "Live Longbridge rebalance completed"), "zh-CN")).toBe("已提交券商执行：Longbridge 已创建 2 笔订单；Longbridge 实盘调仓已完成");
    expect(renderStored(keyed.run("created", "IBKR", 2, "Paper rebalance completed"), "en")).toBe("Submitted for broker execution: IBKR created 2 order(s); Paper rebalance completed");
    expect(renderStored(keyed.run("reconcile", "A buy child did not fill completely; remaining buy orders were stopped"), "zh-CN")).toBe("券商结果待核对：买入子单未完全成交；其余买入订单已停止");
    const entry = { id: "l", strategyId: "a", brokerType: "ibkr", at: "2026-12-16T15:06:00Z", type: "execution_completed", level: "success", details: { submittedOrderCount: 3, message: "Paper rebalance completed" } } as unknown as RunLogEntry;
    expect(runLogText(entry, "zh-CN").detail).toContain("模拟账户调仓已完成");
    expect(eventText({ id: "e", at: "2026-12-16T15:06:00Z", level: "info", message: "Paper rebalance completed" }, "zh-CN")).toBe("模拟账户调仓已完成");
  });
});
