// The smaller truths of the page's words: each language says only what holds, in its own words,
// and names one thing one way.
import { describe, expect, it } from "vitest";
import { appText, brokerSettingsText, catalogText, gatewayPhaseText, shellText, simulationText, workflowText, workspaceText } from "../../src/i18n";
import { healthText } from "../../src/i18n/health";
import { diagnosticsText, gatewayPanelText, riskViewText } from "../../src/i18n/local_views";
import { nextRunText } from "../../src/i18n/next_run";
import { RECEIPT_TEXTS_ZH } from "../../src/i18n/receipts";
import { runText } from "../../src/i18n/runs";
import { keyed, renderStored, stored } from "../../src/i18n/stored_text";
import { issueStored } from "../../src/automation/refresh";
import { deployTimeRefusal } from "../../src/views/workspace/logic";

// Every text of a table in one language, its functions called with markers.
function texts(table: unknown, path = ""): Array<[string, string]> {
  if (typeof table === "string") return [[path, table]];
  if (typeof table === "function") {
    try {
      const text = (table as (...a: unknown[]) => unknown)("«1»", "«2»", ["«3»"]);
      return typeof text === "string" ? [[path, text]] : [];
    } catch {
      return [];
    }
  }
  if (table && typeof table === "object") return Object.entries(table).flatMap(([key, value]) => texts(value, path ? `${path}.${key}` : key));
  return [];
}

const TABLES = { appText, brokerSettingsText, catalogText, simulationText, workspaceText, shellText, workflowText, runText, healthText, nextRunText, gatewayPanelText, diagnosticsText, riskViewText };
const zhTexts = Object.entries(TABLES).flatMap(([name, table]) => texts((table as Record<string, unknown>)["zh-CN"], name));
const enTexts = Object.entries(TABLES).flatMap(([name, table]) => texts((table as Record<string, unknown>).en, name));

describe("the Chinese page in its own words", () => {
  it("writes no run of English words but names and the one English line of the render failure", () => {
    const names = /^(Interactive Brokers|IB Gateway|Gateway \/ TWS|TWS API|Ventorel Desktop|Staging API)$/;
    const runs = zhTexts
      .filter(([path]) => path !== "shellText.renderFailedEnglish")
      .flatMap(([path, text]) => (text.match(/\b[A-Za-z]{2,}(?:[ -]+[A-Za-z]{2,})+\b/g) ?? []).filter((run) => !names.test(run)).map((run) => `${path}: ${run}`));
    expect(runs).toEqual([]);
  });

  it("names the client id, the OAuth and the app in Chinese", () => {
    const zh = brokerSettingsText["zh-CN"];
    expect(zh.clientId).toBe("客户端 ID");
    expect(zh.longbridgeDetail).not.toMatch(/Production/);
    expect(gatewayPanelText["zh-CN"].title).toBe("本应用自动管理本机 IB Gateway（只读）");
    expect(gatewayPhaseText("external_gateway_running")).not.toMatch(/Desktop/);
    // "Desktop" alone is not the app's Chinese name; the product's name is a name.
    expect(zhTexts.filter(([, text]) => /(?<!Ventorel )Desktop/.test(text)).map(([path]) => path)).toEqual([]);
  });

  it("names Longbridge one way in a sentence: the receipts as the sentence around them does", () => {
    for (const [en, zh] of Object.entries(RECEIPT_TEXTS_ZH)) if (en.includes("Longbridge")) expect(zh, en).toMatch(/^Longbridge /);
    const created = renderStored(keyed.run("created", "Longbridge", 2, "A Longbridge sell child did not fill completely; no buy orders were submitted"), "zh-CN")!;
    expect(created).toBe("已提交券商执行：Longbridge 已创建 2 笔订单；Longbridge 卖出子单未完全成交；未提交任何买入订单");
    expect(created).not.toContain("长桥");
  });

  it("writes the audit entries of a connection, the first start and a failed service request in the page's language", () => {
    const rows: Array<[ReturnType<typeof stored>, string, string]> = [
      [keyed.run("connectedTo", "IBKR Paper ...4567"), "Connected to IBKR Paper ...4567", "已连接券商账户 IBKR Paper ...4567"],
      [keyed.run("connectedTrading", "Longbridge ·••7788"), "Connected to Longbridge ·••7788 (trading enabled)", "已连接券商账户 Longbridge ·••7788（交易已启用）"],
      [keyed.run("executorInitialized"), "Local desktop executor initialized", "本机执行器已初始化"],
      [stored("run.signalIssue", "Beta Rotation", issueStored({ message: "Ventorel request timed out.", status: 408 })), "Beta Rotation: Ventorel request timed out. (HTTP 408)", "Beta Rotation：策略服务请求超时。 (HTTP 408)"],
      [stored("run.signalRefreshFailed", issueStored({ message: "Ventorel response was interrupted.", status: null })), "", "策略服务的响应中断。"],
    ];
    for (const [text, en, zh] of rows) {
      if (en) expect(renderStored(text, "en")).toBe(en);
      expect(renderStored(text, "zh-CN")).toContain(zh);
    }
    // A service's own words it does not know read as they came.
    expect(renderStored(issueStored({ message: "maintenance", status: 503 }), "zh-CN")).toBe("maintenance (HTTP 503)");
  });
});

describe("the page says only what holds", () => {
  it("calls the service the strategy service wherever it must publish a signal", () => {
    const publish = enTexts.filter(([, text]) => /must publish/.test(text));
    expect(publish.length).toBeGreaterThan(0);
    for (const [path, text] of publish) expect(text, path).toMatch(/^The strategy service must publish|\bThe strategy service must publish/);
    expect(healthText["zh-CN"].refusal.verified_targets).toContain("策略服务");
  });

  it("a retry inside the window does not say a run is in progress", () => {
    expect(nextRunText["zh-CN"].retrying("11:05 ET")).toBe("当前窗口 · 将自动重试至 11:05 ET");
    expect(nextRunText["zh-CN"].retrying("11:05 ET")).not.toMatch(/进行中|正在/);
    expect(nextRunText.en.retrying("11:05 ET")).not.toMatch(/in progress|running/i);
  });

  it("the deploy refusal names the session and its hours in both languages", () => {
    expect(deployTimeRefusal("regular", "en")).toBe("Choose a time inside the Regular session, 09:30 to 15:59 ET, before deploying.");
    expect(deployTimeRefusal("overnight", "en")).toContain("20:00 to 03:49 ET");
    expect(deployTimeRefusal("regular", "zh-CN")).toContain("美东 09:30 至 15:59");
  });

  it("the sign-in with the service out of reach names the service and the network, and offers to try again", () => {
    for (const locale of ["en", "zh-CN"] as const) {
      const t = shellText[locale].signIn;
      expect(t.serviceUnreachable).toMatch(locale === "en" ? /strategy service.*network.*try again/ : /策略服务.*网络.*重试/);
      expect(t.tryAgain).toBe(locale === "en" ? "Try again" : "重试");
    }
    expect(appText["zh-CN"].status.signIn).not.toBe(shellText["zh-CN"].signIn.tryAgain);
  });
});
