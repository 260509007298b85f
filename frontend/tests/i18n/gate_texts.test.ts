import { describe, expect, it } from "vitest";
import { gateRefusalMessage, signalRefreshFailedText, storedOutcomeMessage } from "../../src/i18n";

const failing = [
  { id: "market", label: "Trading hours", status: "fail" as const, detail: "IBKR closed session does not match the strategy regular session" },
  { id: "cash", label: "Cash-only funding", status: "warn" as const, detail: "Sell orders must fill and cash must be refreshed before any buy order is submitted" },
  { id: "quotes", label: "Order pricing", status: "fail" as const, detail: "Quote validation failed: QQQ quote is 420 seconds old" },
];

describe("gate texts of automatic runs", () => {
  it("lists the failing gates' details in the run's language", () => {
    expect(gateRefusalMessage(failing, "en")).toBe(
      "Not executed: IBKR closed session does not match the strategy regular session; Quote validation failed: QQQ quote is 420 seconds old",
    );
    expect(gateRefusalMessage(failing, "zh-CN")).toBe(
      "未执行：软件可随时使用；真正提交前会自动确认可交易时段；QQQ 行情已过期（420 秒），自动下单已阻止；请检查 IBKR 实时行情",
    );
  });

  it("names each strategy's signal issue with its HTTP status when there is one", () => {
    const items = [
      { strategyName: "QQQ Trend", message: "Signal service unavailable", status: 503 },
      { strategyName: "Bond Carry", message: "no active signal", status: null },
    ];
    expect(signalRefreshFailedText(items, "en")).toBe(
      "Signal refresh failed: QQQ Trend: Signal service unavailable (HTTP 503); Bond Carry: no active signal. The app retries before the scheduled time; if it still fails, the run is skipped without a catch-up order.",
    );
    expect(signalRefreshFailedText(items, "zh-CN")).toBe(
      "当前信号刷新失败：QQQ Trend: Signal service unavailable (HTTP 503)；Bond Carry: no active signal。到点前会自动重试；仍失败则跳过，不会补单。",
    );
  });

  it("rewords an older stored Chinese notional refusal and leaves every other message alone", () => {
    const old = "未执行：单笔或本次执行金额超过限制";
    expect(storedOutcomeMessage({ gateIds: ["notional"], message: old })).toBe("未执行：订单拆分检查未通过；未提交任何订单");
    expect(storedOutcomeMessage({ gateIds: ["notional", "cash"], message: old })).toBe(old);
    expect(storedOutcomeMessage({ gateIds: ["notional"], message: "Not executed: x" })).toBe("Not executed: x");
  });
});
