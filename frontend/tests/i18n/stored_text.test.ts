import { describe, expect, it } from "vitest";
import { createRunLogEntry } from "../../src/domain/run-logs";
import { recordAutomaticRunOutcome } from "../../src/domain/scheduler/runs";
import { tickTexts } from "../../src/domain/scheduler/tick";
import { runLogText } from "../../src/domain/run-logs/text";
import { gateRefusal, keyed, renderStored, shownText, written, type StoredText } from "../../src/i18n/stored_text";
import { migrateLocalState } from "../../src/state/local_state";

const clock = { now: () => Date.parse("2026-12-16T15:05:10.000Z"), random: () => 0.5 };

describe("a kept text", () => {
  it("is written in either language from its key and facts", () => {
    const rows: Array<[StoredText, string, string]> = [
      [keyed.run("notConnected", "IBKR"), "Not executed: IBKR is not connected", "未执行：IBKR 未连接"],
      [keyed.run("otherStrategiesWithoutTarget", ["Beta Rotation"]), "Not executed: other strategies have no adopted target (Beta Rotation)", "未执行：其他策略尚无已采用目标（Beta Rotation）"],
      [keyed.run("created", "IBKR", 2, "Child order did not fill in time"), "Submitted for broker execution: IBKR created 2 order(s); Child order did not fill in time", "已提交券商执行：IBKR 已创建 2 笔订单；Child order did not fill in time"],
      [tickTexts.unavailable(["Alpha Momentum", "Beta Rotation"]), "Not executed: strategies are currently unavailable (Alpha Momentum, Beta Rotation)", "未执行：策略当前不可执行（Alpha Momentum、Beta Rotation）"],
      [keyed.audit("fetchedSignals", 1, 2), "Refreshed strategy states 1/2", "已更新策略状态 1/2"],
      [keyed.run("signalRefreshFailed", "HTTP 503"), "Signal refresh failed: HTTP 503", "信号刷新失败：HTTP 503"],
      [
        keyed.portfolio("applied", "IBKR"),
        "Applied the simulated portfolio to the IBKR workspace; automation remains off and no broker order was submitted",
        "已将模拟组合应用到 IBKR 工作台；自动执行保持关闭，未提交券商订单",
      ],
      [
        gateRefusal([
          { id: "quotes", label: "Order pricing", status: "fail", detail: "Quote validation failed: SPY quote is 420 seconds old" },
          { id: "auth", label: "Authenticated session", status: "pass", detail: "Local client has an authenticated session" },
        ]),
        "Not executed: Quote validation failed: SPY quote is 420 seconds old",
        "未执行：SPY 行情已过期（420 秒），自动下单已阻止；请检查 IBKR 实时行情",
      ],
    ];
    for (const [text, en, zh] of rows) {
      expect(renderStored(text, "en"), text.key).toBe(en);
      expect(renderStored(text, "zh-CN"), text.key).toBe(zh);
      // What a record stores survives its JSON.
      expect(renderStored(JSON.parse(JSON.stringify(text)), "zh-CN"), text.key).toBe(zh);
    }
  });

  it("falls back to the text written at the time for an older record or a key this build does not know", () => {
    expect(shownText({ message: "未执行：IBKR 未连接" }, "en")).toBe("未执行：IBKR 未连接");
    expect(shownText({ message: "as written", text: { key: "run.noSuchKey" } }, "en")).toBe("as written");
    expect(shownText({ message: "as written", text: { key: "nosuchtable.x" } }, "en")).toBe("as written");
    expect(shownText({ message: "as written", text: "run.notConnected" }, "en")).toBe("as written");
    expect(shownText({ message: "as written", text: { key: "run.constructor" } }, "en")).toBe("as written");
    // Keys that every object inherits name no table and no composed text.
    expect(shownText({ message: "as written", text: { key: "toString" } }, "en")).toBe("as written");
    expect(shownText({ message: "as written", text: { key: "constructor.name" } }, "en")).toBe("as written");
  });

  it("keeps an outcome in the language shown after a reload, while an older one reads as it was stored", () => {
    const recorded = recordAutomaticRunOutcome(
      [],
      { brokerType: "ibkr", boundaryIds: ["alpha@2026-12-16T15:05:00.000Z"], strategyIds: ["alpha"], status: "blocked", gateIds: ["broker"], ...written(keyed.run("notConnected", "IBKR"), "zh-CN") },
      clock.now(),
    );
    const older = { ...recorded.outcome, id: "ibkr:beta@2026-12-15T15:05:00.000Z", boundaryIds: ["beta@2026-12-15T15:05:00.000Z"], message: "未执行：IBKR 未连接", text: undefined };
    const reloaded = migrateLocalState(JSON.parse(JSON.stringify({ locale: "en", automaticRunOutcomes: [recorded.outcome, older], strategyRunLogs: [] })), clock);
    const [now, before] = reloaded.automaticRunOutcomes;
    expect(now!.message).toBe("未执行：IBKR 未连接");
    expect(shownText(now!, "en")).toBe("Not executed: IBKR is not connected");
    expect(shownText(before!, "en")).toBe("未执行：IBKR 未连接");
    // Its run-log entry and audit event carry the same kept text.
    const entry = createRunLogEntry(recorded.runLogs[0]!, clock.now(), clock.random);
    expect(runLogText(entry, "en").detail).toBe("Not executed: IBKR is not connected");
    expect(runLogText({ ...entry, details: { message: "未执行：IBKR 未连接" } }, "en").detail).toBe("未执行：IBKR 未连接");
    expect(shownText(recorded.audit!, "en")).toBe("Not executed: IBKR is not connected");
  });

  it("makes a switch of language no new outcome: nothing is logged again", () => {
    const input = { brokerType: "ibkr" as const, boundaryIds: ["alpha@2026-12-16T15:05:00.000Z"], strategyIds: ["alpha"], status: "blocked" as const, gateIds: ["broker"] };
    const first = recordAutomaticRunOutcome([], { ...input, ...written(keyed.run("notConnected", "IBKR"), "en") }, clock.now());
    const again = recordAutomaticRunOutcome(first.outcomes, { ...input, ...written(keyed.run("notConnected", "IBKR"), "zh-CN") }, clock.now() + 5000);
    expect(again.changed).toBe(false);
    expect(again.runLogs).toEqual([]);
    expect(again.audit).toBeNull();
  });
});
