import { describe, expect, it } from "vitest";
import { RunLogNotifier, notificationFor } from "../src/desktop/run_log_notifications";
import type { RunLogDetails, RunLogEntry, RunLogType } from "../src/domain/run-logs";

function entry(id: string, type: RunLogType, details: RunLogDetails = {}): RunLogEntry {
  return { id, strategyId: "qqq_trend", brokerType: "ibkr", at: "2026-03-20T19:45:00.000Z", type, level: "info", details };
}

describe("run-log notifications", () => {
  it("remembers what it saw first and then shows only new labelled entries, oldest first", async () => {
    const sent: string[] = [];
    const notifier = new RunLogNotifier(async (title, body) => {
      sent.push(`${title} | ${body}`);
      return true;
    });
    await notifier.observe([entry("a", "execution_failed", { message: "old" })], "en");
    expect(sent).toEqual([]);
    await notifier.observe(
      [
        entry("c", "order_submitted", { symbol: "QQQ", side: "buy", quantity: 1200 }),
        entry("b", "allocation_changed"),
        entry("a", "execution_failed", { message: "old" }),
      ],
      "en",
    );
    expect(sent).toEqual(["Ventorel · Order submitted | QQQ_TREND · QQQ · BUY · 1,200"]);
  });

  it("composes titles in the current locale and prefers the message as the detail", () => {
    expect(notificationFor(entry("x", "execution_unresolved", { message: "check orders", symbol: "SPY" }), "zh-CN")).toEqual({
      title: "Ventorel · 订单待对账",
      body: "QQQ_TREND · check orders",
    });
    expect(notificationFor(entry("y", "strategy_added"), "en")).toBeNull();
  });

  it("stops sending an older change's notifications once a newer change arrives", async () => {
    const sent: string[] = [];
    let release: () => void = () => {};
    const notifier = new RunLogNotifier(async (title) => {
      sent.push(title);
      if (sent.length === 1) await new Promise<void>((resolve) => (release = resolve));
      return true;
    });
    await notifier.observe([], "en");
    const older = notifier.observe([entry("2", "execution_failed"), entry("1", "execution_blocked")], "en");
    const newer = notifier.observe(
      [entry("3", "execution_completed"), entry("2", "execution_failed"), entry("1", "execution_blocked")],
      "en",
    );
    release();
    await Promise.all([older, newer]);
    expect(sent).toEqual(["Ventorel · Execution blocked", "Ventorel · Execution completed"]);
  });
});
