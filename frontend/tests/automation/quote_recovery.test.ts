import { describe, expect, it } from "vitest";
import { backgroundStatusLine, TRAY_LINE_MAX } from "../../src/automation/background_status";
import {
  INITIAL_QUOTE_RECOVERY,
  nextQuoteRecovery,
  recoveryKey,
  nextRefresh,
  recoveryMessage,
  type QuoteRecoveryState,
} from "../../src/automation/quote_recovery";

const NOW = Date.parse("2026-03-20T14:00:00.000Z");
const FETCHED = "2026-03-20T13:59:59.000Z";

describe("account polling back-off", () => {
  it("reads after 2, 5, 15 and then every 30 seconds while quotes stay missing in an open session", () => {
    const rows: Array<{ missing: boolean; session: string; delay: number; counter: number }> = [
      { missing: true, session: "regular", delay: 2_000, counter: 1 },
      { missing: true, session: "regular", delay: 5_000, counter: 2 },
      { missing: true, session: "regular", delay: 15_000, counter: 3 },
      { missing: true, session: "regular", delay: 30_000, counter: 4 },
      { missing: true, session: "after_hours", delay: 30_000, counter: 5 },
      { missing: false, session: "regular", delay: 60_000, counter: 0 },
      { missing: true, session: "regular", delay: 2_000, counter: 1 },
      { missing: true, session: "closed", delay: 60_000, counter: 0 },
    ];
    let counter = 0;
    for (const [i, row] of rows.entries()) {
      const next = nextRefresh(counter, row.missing, row.session);
      expect({ read: i, ...next }).toEqual({ read: i, delayMs: row.delay, attempts: row.counter });
      counter = next.attempts;
    }
  });
});

describe("quote recovery", () => {
  const quotes = (missing: string[], session = "regular", issue = "No market data permissions") => ({
    quoteSymbols: ["QQQ", "SPY"],
    missingSymbols: missing,
    issues: missing.map((symbol) => ({ symbol, message: issue })),
    marketSession: session,
    fetchedAt: FETCHED,
  });

  it("walks recovering, degraded at the third missing read, and healthy with one recovery message", () => {
    const rows: Array<{ missing: string[]; attempt: number; status: string; retryIn?: number; log: string | null; audit: string | null }> = [
      { missing: ["SPY"], attempt: 1, status: "recovering", retryIn: 2_000, log: "quote_recovery_started", audit: "SPY quotes are temporarily unavailable; retrying automatically" },
      { missing: ["SPY"], attempt: 2, status: "recovering", retryIn: 5_000, log: null, audit: null },
      {
        missing: ["SPY"],
        attempt: 3,
        status: "degraded",
        retryIn: 15_000,
        log: "quote_recovery_degraded",
        audit: "SPY quotes remain unavailable; retries continue and no order will be submitted without quotes",
      },
      { missing: ["SPY"], attempt: 4, status: "degraded", retryIn: 30_000, log: null, audit: null },
      { missing: [], attempt: 5, status: "healthy", log: "quote_recovery_succeeded", audit: "SPY quotes recovered automatically" },
      { missing: [], attempt: 1, status: "healthy", log: null, audit: null },
    ];
    let state: QuoteRecoveryState = INITIAL_QUOTE_RECOVERY;
    let key = recoveryKey(state);
    for (const [i, row] of rows.entries()) {
      state = nextQuoteRecovery(state, quotes(row.missing), row.attempt, NOW);
      const message = recoveryMessage(key, state, "ibkr", "en");
      key = recoveryKey(state);
      expect({
        read: i,
        status: state.status,
        retryIn: state.nextRetryAt === undefined ? undefined : state.nextRetryAt - NOW,
        log: message?.runLog?.type ?? null,
        audit: message?.audit.message ?? null,
      }).toEqual({ read: i, status: row.status, retryIn: row.retryIn, log: row.log, audit: row.audit });
    }
    expect(state.lastSuccessAt).toBe(FETCHED);
  });

  it("a quote missing while the market is closed is idle and said once", () => {
    let state = nextQuoteRecovery(INITIAL_QUOTE_RECOVERY, quotes(["SPY"], "closed"), 1, NOW);
    expect(state).toMatchObject({ status: "idle", attempt: 0, missingSymbols: ["SPY"] });
    const first = recoveryMessage(recoveryKey(INITIAL_QUOTE_RECOVERY), state, "ibkr", "zh-CN");
    expect(first?.audit.message).toBe("SPY 行情不可用：No market data permissions；缺少行情时不会下单");
    expect(first?.runLog).toMatchObject({ type: "quote_recovery_degraded", level: "error", details: { symbols: "SPY" } });
    const key = recoveryKey(state);
    state = nextQuoteRecovery(state, quotes(["SPY"], "closed"), 1, NOW + 60_000);
    expect(recoveryMessage(key, state, "ibkr", "zh-CN")).toBeNull();
  });

  it("without quote symbols the state goes back to its start; a degraded state without an issue names the broker", () => {
    expect(nextQuoteRecovery({ ...INITIAL_QUOTE_RECOVERY, status: "degraded", attempt: 4 }, { ...quotes([]), quoteSymbols: [] }, 4, NOW)).toEqual(INITIAL_QUOTE_RECOVERY);
    const degraded = nextQuoteRecovery(INITIAL_QUOTE_RECOVERY, { ...quotes(["SPY"]), issues: [] }, 3, NOW);
    expect(recoveryMessage("", degraded, "longbridge", "en")?.runLog?.details.message).toBe("Longbridge returned no usable quote");
  });
});

describe("background status line", () => {
  // Friday 20 March 2026, 09:00 in New York.
  const friday = Date.parse("2026-03-20T13:00:00.000Z");
  const running = { strategyId: "alpha", brokerType: "ibkr" as const, allocationPercent: 50, enabled: true, automationEnabled: true, paused: false, scheduledTime: "10:05" };
  const rows = [
    { name: "all paused", input: { allocations: [{ ...running, paused: true }] }, en: "Automatic execution is paused", zh: "自动执行已暂停" },
    { name: "session expired", input: { signedIn: false }, en: "Automatic execution paused: nobody is signed in", zh: "自动执行已暂停：未登录" },
    { name: "broker disconnected", input: { brokerConnected: false }, en: "Automatic execution paused: IBKR disconnected", zh: "自动执行暂停：IBKR 未连接" },
    { name: "next run today", input: {}, en: "Running in background · Next Mar 20, 10:05 ET", zh: "后台运行中 · 下次 3月20日 10:05 ET" },
    { name: "after today's run, next trading day", input: { now: Date.parse("2026-03-20T20:00:00.000Z") }, en: "Running in background · Next Mar 23, 10:05 ET", zh: "后台运行中 · 下次 3月23日 10:05 ET" },
    {
      name: "today's run stopped part-way",
      input: { now: Date.parse("2026-03-20T14:06:00.000Z"), stopped: { names: ["Alpha Momentum"], filled: 2, orders: 6 } },
      en: "Stopped part-way · Alpha Momentum · 2/6 filled · Next Mar 23, 10:05 ET",
      zh: "中途停止 · Alpha Momentum · 已成交 2/6 · 下次 3月23日 10:05 ET",
    },
  ];
  it("says what the scheduler will do next, in both languages", () => {
    for (const row of rows) {
      for (const locale of ["en", "zh-CN"] as const) {
        const line = backgroundStatusLine({ locale, brokerType: "ibkr", signedIn: true, brokerConnected: true, allocations: [running], now: friday, ...row.input });
        expect({ row: row.name, locale, line }).toEqual({ row: row.name, locale, line: locale === "en" ? row.en : row.zh });
      }
    }
  });

  it("stays short enough for the tray whatever the names, in both languages", () => {
    const long = ["Global Tactical Asset Allocation Momentum", "Dividend Growth Core Plus Income", "Technology Leaders Rotation Strategy"];
    const progress = { orders: 12, sent: 7, filled: 6 };
    const rows = [
      { name: "running", input: { running: { names: long, progress } }, en: "Running now · Global Tactical Ass… +2 · 7 of 12 orders sent · 6 filled", zh: "正在运行 · Global Tactical Ass… +2 · 已提交 7/12 笔订单 · 已成交 6 笔" },
      { name: "the other broker waits", input: { pausedBroker: { broker: "longbridge" as const, activeBroker: "ibkr" as const, names: long } }, en: "Running in background · Next Mar 20, 10:05 ET", zh: "" },
      { name: "nothing of its own runs", input: { allocations: [{ ...running, paused: true }], pausedBroker: { broker: "longbridge" as const, activeBroker: "ibkr" as const, names: long } }, en: "Longbridge paused while IBKR is active: Global Tactical Ass… +2", zh: "IBKR 为当前券商，Longbridge 已暂停：Global Tactical Ass… +2" },
    ];
    for (const row of rows) {
      for (const locale of ["en", "zh-CN"] as const) {
        const line = backgroundStatusLine({ locale, brokerType: "ibkr", signedIn: true, brokerConnected: true, allocations: [running], now: friday, ...row.input });
        expect([...line].length, `${row.name} ${locale}: ${line}`).toBeLessThanOrEqual(TRAY_LINE_MAX);
        if (row.name !== "the other broker waits") expect(line, row.name).toBe(locale === "en" ? row.en : row.zh);
        else expect(line).toBe(locale === "en" ? "Next Mar 20, 10:05 ET · Longbridge paused while IBKR is active" : "下次 3月20日 10:05 ET · IBKR 为当前券商，Longbridge 已暂停");
      }
    }
  });
});
