import { describe, expect, it } from "vitest";
import { type GateId, evaluateGates } from "../../../src/domain/gates/gates";
import { isVersionBelow, moneyText, percentText } from "../../../src/domain/gates/format";
import type { GateInput } from "../../../src/domain/gates/inputs";
import { localizeGate } from "../../../src/i18n";
import { account, ago, gate, input, plan, quote, signal } from "./fixture";

// Alpha due at 10:05 beside Beta, a pre-close strategy of the same account held at its part with
// yesterday's tail signal (TLT), which expired at yesterday's close.
const ALPHA = { strategyId: "alpha", allocationPercent: 50, enabled: true, executionSession: "regular" as const };
const BETA = { strategyId: "beta", allocationPercent: 40, enabled: true, executionSession: "regular" as const };
const betaExpired = signal({ strategyId: "beta", signalId: "sig-beta-tail", expiresAt: "2025-03-07T21:00:00Z", allowedInstruments: ["TLT"] });
const twoStrategies = {
  allocations: [ALPHA, BETA],
  selectedStrategies: [{ id: "alpha", executionAvailable: true }, { id: "beta", executionAvailable: true }],
  signalsByStrategyId: { alpha: signal(), beta: { ...betaExpired, expiresAt: "2025-03-10T20:00:00Z" } },
};

describe("pre-flight gates", () => {
  it("lists the sixteen gates in their fixed order and lets a healthy plan through", () => {
    const result = evaluateGates(input());
    expect(result.gates.map((g) => `${g.id}:${g.status}`)).toEqual([
      "auth:pass", "strategy:pass", "strategy_sessions:pass", "kill_switch:pass", "signal:pass", "broker:pass", "market:pass",
      "quotes:pass", "allocation:pass", "cash:pass", "notional:pass", "instrument_universe:pass", "open_orders:pass",
      "intent:pass", "confirmation:pass", "release_stage:pass",
    ]);
    expect(result.gates.map((g) => g.label)).toEqual([
      "Authenticated session", "Executable strategy access", "Strategy trading sessions", "Server execution gate",
      "Strategy signal status", "Broker connection", "Trading hours", "Order pricing", "Allocation limits", "Cash-only funding",
      "Single-order sizing", "ETF long-only universe", "Duplicate-order protection", "Duplicate intent block", "User confirmation",
      "Release stage",
    ]);
    expect(result.canSubmit).toBe(true);
    expect(result.gates.map((g) => localizeGate(g, "zh-CN").detail)).toEqual([
      "本地客户端已有有效登录", "策略允许桌面端执行", "本次到点策略组使用同一交易时段", "服务端允许执行", "全部策略均有有效签名目标",
      "已连接 IBKR Gateway/TWS 快照", "券商快照显示美股市场开放", "行情在五分钟内", "总仓位和单策略仓位在本地上限内",
      "买入金额可由现金和计划卖出回款覆盖", "每个子订单金额均在单笔上限内", "计划订单都在信号白名单内", "券商快照中没有未完成订单",
      "此电脑上是新的执行意图", "已满足当前模式的确认要求", "当前账户支持此执行模式",
    ]);
  });

  // id, what, input, status, English detail, Chinese detail
  const rows: Array<[GateId, string, GateInput, string, string, string]> = [
    ["auth", "signed out", input({ authenticated: false }), "fail", "Login required", "需要先登录"],
    ["strategy", "two strategies", input({
      allocations: [
        { strategyId: "alpha", allocationPercent: 30, enabled: true }, { strategyId: "beta", allocationPercent: 30, enabled: true },
      ],
      selectedStrategies: [{ id: "alpha", executionAvailable: true }, { id: "beta", executionAvailable: true }],
      signalsByStrategyId: { alpha: signal(), beta: signal({ strategyId: "beta", signalId: "sig-2" }) },
    }), "pass", "2 selected strategies are available for desktop execution", "策略允许桌面端执行"],
    ["strategy", "disabled by the kill switch", input({
      killSwitch: { disabledStrategyIds: ["alpha"], globalExecutionDisabled: false, minClientVersion: "0.2.0", revokedSignalIds: [] },
    }), "fail", "One or more selected strategies are unavailable", "当前策略不可执行"],
    ["strategy", "missing from the service's list", input({ selectedStrategies: [] }), "fail",
      "One or more selected strategies are unavailable", "当前策略不可执行"],
    ["strategy_sessions", "one session", input(), "pass", "The due strategy group uses the regular execution session",
      "本次到点策略组使用同一交易时段"],
    ["strategy_sessions", "mixed sessions in the due group", input({
      executionAllocations: [
        { strategyId: "alpha", allocationPercent: 30, enabled: true, executionSession: "regular" },
        { strategyId: "beta", allocationPercent: 30, enabled: true, executionSession: "after_hours" },
      ],
    }), "fail", "All strategies in the due execution group must use the same execution session", "本次到点策略组的交易时段不一致"],
    ["kill_switch", "unknown", input({ killSwitch: null }), "fail", "Kill-switch state unavailable", "服务端执行状态不可用或已关闭"],
    ["kill_switch", "minimum one patch above", input({
      killSwitch: { disabledStrategyIds: [], globalExecutionDisabled: false, minClientVersion: "0.2.46", revokedSignalIds: [] },
    }), "fail", "Client version is below the required minimum", "服务端执行状态不可用或已关闭"],
    ["kill_switch", "minimum with a letter suffix", input({
      killSwitch: { disabledStrategyIds: [], globalExecutionDisabled: false, minClientVersion: "v0.2.45-beta", revokedSignalIds: [] },
    }), "pass", "Server gate allows execution", "服务端允许执行"],
    ["kill_switch", "globally disabled", input({
      killSwitch: { disabledStrategyIds: [], globalExecutionDisabled: true, minClientVersion: "0.2.0", revokedSignalIds: [] },
    }), "fail", "Global execution disabled", "服务端执行状态不可用或已关闭"],
    ["signal", "no taking-part allocation", input({ allocations: [{ strategyId: "alpha", allocationPercent: 0, enabled: true }] }),
      "fail", "0 signed target(s) are available", "执行前会自动获取并校验最新信号"],
    ["signal", "a signal missing", input({ signalsByStrategyId: {} }), "fail", "Strategy states resolved 0/1",
      "当前可执行信号 0/1；其余策略会在下一执行窗口前刷新，本次不会补单"],
    ["signal", "a second strategy deployed later holds cash until its first target", input({
      allocations: [{ strategyId: "alpha", allocationPercent: 50, enabled: true }, { strategyId: "beta", allocationPercent: 40, enabled: true }],
      cashStrategyIds: ["beta"],
    }), "pass", "1 signed target(s) are available", "全部策略均有有效签名目标"],
    ["signal", "a strategy without a target that is not holding cash still fails", input({
      allocations: [{ strategyId: "alpha", allocationPercent: 50, enabled: true }, { strategyId: "beta", allocationPercent: 40, enabled: true }],
      cashStrategyIds: [],
    }), "fail", "Strategy states resolved 1/2", "当前可执行信号 1/2；其余策略会在下一执行窗口前刷新，本次不会补单"],
    ["signal", "expiring now", input({ signalsByStrategyId: { alpha: signal({ expiresAt: "2025-03-10T15:00:00Z" }) } }), "fail",
      "Signal expired", "信号已过有效期，执行前需取得新信号"],
    ["signal", "unreadable expiry", input({ signalsByStrategyId: { alpha: signal({ expiresAt: "tomorrow" }) } }), "fail",
      "Signal expired", "信号已过有效期，执行前需取得新信号"],
    ["signal", "revoked by the service", input({
      killSwitch: { disabledStrategyIds: [], globalExecutionDisabled: false, minClientVersion: "0.2.0", revokedSignalIds: ["sig-1"] },
    }), "fail", "Signal revoked", "服务端已撤销该信号，禁止执行"],
    ["signal", "an expired signal is named before a revoked one", input({
      allocations: [
        { strategyId: "alpha", allocationPercent: 30, enabled: true }, { strategyId: "beta", allocationPercent: 30, enabled: true },
      ],
      selectedStrategies: [{ id: "alpha", executionAvailable: true }, { id: "beta", executionAvailable: true }],
      signalsByStrategyId: { alpha: signal({ revoked: true }), beta: signal({ strategyId: "beta", signalId: "sig-2", expiresAt: "2025-03-10T14:00:00Z" }) },
    }), "fail", "Signal expired", "信号已过有效期，执行前需取得新信号"],
    ["signal", "another strategy's expired signal only holds its part of the account", input({
      ...twoStrategies, executionAllocations: [ALPHA], signalsByStrategyId: { alpha: signal(), beta: betaExpired },
    }), "pass", "2 signed target(s) are available", "全部策略均有有效签名目标"],
    ["signal", "the due strategy's expired signal still fails", input({
      ...twoStrategies, executionAllocations: [BETA], signalsByStrategyId: { alpha: signal(), beta: betaExpired },
    }), "fail", "Signal expired", "信号已过有效期，执行前需取得新信号"],
    ["signal", "a held strategy is checked as held: its pre-close window may have ended", input({
      ...twoStrategies, executionAllocations: [ALPHA], executabilityCheck: (_s, id, _now, held) => (id === "beta" && !held ? "v3 pre-close execution window is not active" : null),
    }), "pass", "2 signed target(s) are available", "全部策略均有有效签名目标"],
    ["signal", "and a due one as due", input({
      ...twoStrategies, executionAllocations: [BETA], executabilityCheck: (_s, id, _now, held) => (id === "beta" && !held ? "v3 pre-close execution window is not active" : null),
    }), "fail", "Signal validation failed: v3 pre-close execution window is not active", "信号校验失败，禁止执行：v3 pre-close execution window is not active"],
    ["signal", "restored, not verified again", input({ executabilityCheck: () => "signature is not verified" }), "fail",
      "Signal validation failed: signature is not verified", "本机缓存信号尚未重新验签，当前禁止自动下单；App 将在执行前重新校验已采用目标"],
    ["signal", "another check failure", input({ executabilityCheck: () => "strategy ID mismatch" }), "fail",
      "Signal validation failed: strategy ID mismatch", "信号校验失败，禁止执行：strategy ID mismatch"],
    ["broker", "no snapshot", input({ account: null }), "fail", "Broker account snapshot unavailable", "券商账户快照不可用"],
    ["broker", "disconnected", input({ brokerConnected: false }), "fail", "Broker account snapshot unavailable", "券商账户快照不可用"],
    ["broker", "an account without environment", input({ account: account({ accountEnvironment: null }) }), "pass",
      "IBKR Gateway/TWS account snapshot connected", "已连接 IBKR Gateway/TWS 快照"],
    ["broker", "Longbridge", input({ account: account({ brokerType: "longbridge", accountEnvironment: "live" }) }), "pass",
      "Longbridge live snapshot connected", "已连接 IBKR Gateway/TWS 快照"],
    ["market", "closed", input({ account: account({ marketClock: { isOpen: false, session: "after_hours" } }) }), "fail",
      "IBKR after_hours session does not match the strategy regular session", "软件可随时使用；真正提交前会自动确认可交易时段"],
    ["market", "pre-market run in pre-market", input({
      executionSession: "pre_market", account: account({ marketClock: { isOpen: false, session: "pre_market", sessionClose: "2025-03-10T16:00:00Z" } }),
    }), "pass", "IBKR pre_market session matches the strategy execution session", "券商快照显示美股市场开放"],
    ["market", "extended hours switched off", input({
      executionSession: "overnight", extendedHoursEnabled: false, account: account({ marketClock: { isOpen: false, session: "overnight" } }),
    }), "fail", "Extended-hours execution is disabled for this build", "软件可随时使用；真正提交前会自动确认可交易时段"],
    ["market", "a clock without a session word", input({ account: account({ marketClock: { isOpen: false } }) }), "fail",
      "IBKR closed session does not match the strategy regular session", "软件可随时使用；真正提交前会自动确认可交易时段"],
    ["quotes", "a missing quote", input({ account: account({ quotes: [] }) }), "fail", "Quote validation failed: SPY quote is missing",
      "SPY 未返回行情，自动下单已阻止；请检查 IBKR 行情订阅及模拟账户共享设置"],
    ["quotes", "a real-time quote 301 s old", input({ account: account({ quotes: [quote("SPY", { asOf: ago(301) })] }) }), "fail",
      "Quote validation failed: SPY quote is 301 seconds old", "SPY 行情已过期（301 秒），自动下单已阻止；请检查 IBKR 实时行情"],
    ["quotes", "a real-time quote 420 s old", input({ account: account({ quotes: [quote("SPY", { asOf: ago(420) })] }) }), "fail",
      "Quote validation failed: SPY quote is 420 seconds old", "SPY 行情已过期（420 秒），自动下单已阻止；请检查 IBKR 实时行情"],
    ["quotes", "a real-time quote exactly 300 s old", input({ account: account({ quotes: [quote("SPY", { asOf: ago(300) })] }) }),
      "pass", "Quotes are under five minutes old", "行情在五分钟内"],
    ["quotes", "a delayed quote 1,500 s old", input({ account: account({ quotes: [quote("SPY", { marketDataType: "delayed", asOf: ago(1500) })] }) }),
      "warn", "Delayed regular-session quotes are accepted for sizing; orders will use the market order path with a 3% reserve",
      "当前为延迟行情；正常盘允许自动实盘并使用市价单，买入力按延迟价格额外预留 3%"],
    ["quotes", "a delayed quote 1,801 s old", input({ account: account({ quotes: [quote("SPY", { marketDataType: "delayed", asOf: ago(1801) })] }) }),
      "fail", "Quote validation failed: SPY quote is 1801 seconds old", "SPY 行情已过期（1801 秒），自动下单已阻止；请检查 IBKR 实时行情"],
    ["quotes", "a delayed quote without bid, ask or last", input({
      account: account({ quotes: [quote("SPY", { marketDataType: "delayed", bid: null, ask: null, last: undefined })] }),
    }), "fail", "Quote validation failed: SPY delayed quote has no bid, ask, or last", "行情校验失败：SPY delayed quote has no bid, ask, or last"],
    ["quotes", "frozen data while open", input({ account: account({ quotes: [quote("SPY", { marketDataType: "frozen" })] }) }), "fail",
      "Quote validation failed: SPY market data is frozen", "SPY 当前仅有冻结行情，自动下单已阻止；请等待实时行情恢复"],
    ["quotes", "a pre-market run on a delayed quote, hours open", input({
      executionSession: "pre_market",
      allocations: [{ strategyId: "alpha", allocationPercent: 50, enabled: true, executionSession: "pre_market" }],
      account: account({ marketClock: { isOpen: false, session: "pre_market" }, quotes: [quote("SPY", { marketDataType: "delayed" })] }),
    }), "fail", "Quote validation failed: SPY delayed market data cannot authorize pre_market execution", "SPY 当前没有盘前实时行情，自动盘前下单已阻止"],
    ["quotes", "the same pre-market run with hours closed only warns", input({
      executionSession: "pre_market",
      allocations: [{ strategyId: "alpha", allocationPercent: 50, enabled: true, executionSession: "pre_market" }],
      account: account({ marketClock: { isOpen: false, session: "closed" }, quotes: [quote("SPY", { marketDataType: "delayed" })] }),
    }), "warn", "Delayed regular-session quotes are accepted for sizing; orders will use the market order path with a 3% reserve",
      "当前为延迟行情；正常盘允许自动实盘并使用市价单，买入力按延迟价格额外预留 3%"],
    ["quotes", "an unreadable quote time", input({ account: account({ quotes: [quote("SPY", { asOf: "now" })] }) }), "fail",
      "Quote validation failed: SPY quote time is invalid", "行情校验失败：SPY quote time is invalid"],
    ["allocation", "no taking-part allocation", input({ allocations: [] }), "fail",
      "0.0% total, largest sleeve 0.0%, max 100.0% per strategy", "当前总分配 0.0%，最大单策略 0.0%，本地单策略上限 100.0%。点击此项可直接调整。"],
    ["allocation", "a sleeve above the limit", input({ riskLimits: { maxAllocationPercent: 40, maxSingleOrderNotional: 15_000, childOrderIntervalSeconds: 5 } }), "fail",
      "50.0% total, largest sleeve 50.0%, max 40.0% per strategy", "当前总分配 50.0%，最大单策略 50.0%，本地单策略上限 40.0%。点击此项可直接调整。"],
    ["allocation", "33.3 + 33.3 + 33.4 is 100", input({
      allocations: ["a", "b", "c"].map((id, i) => ({ strategyId: id, allocationPercent: i === 2 ? 33.4 : 33.3, enabled: true })),
    }), "pass", "100.0% total, largest sleeve 33.4%, max 100.0% per strategy", "总仓位和单策略仓位在本地上限内"],
    ["cash", "buys covered by cash", input(), "pass", "Buys $10,030 are covered by current cash", "买入金额可由现金和计划卖出回款覆盖"],
    ["cash", "buys of $10,000 with $4,000 cash and $7,000 of sells", input({
      account: account({ totalCashValue: 4000 }), plan: plan({ totalBuyNotional: 10_000, totalSellNotional: 7_000 }),
    }), "warn", "Sell orders must fill and cash must be refreshed before any buy order is submitted", "现金不足；不会使用保证金完成策略买入"],
    ["cash", "not enough even with the sells", input({
      account: account({ totalCashValue: -500 }), plan: plan({ totalBuyNotional: 10_000, totalSellNotional: 7_000 }),
    }), "fail", "Buys $10,000 exceed cash plus expected sell proceeds $7,000", "现金不足；不会使用保证金完成策略买入"],
    ["cash", "a cash value that is not a number, with no buy", input({
      account: account({ totalCashValue: Number.NaN }), plan: plan({ totalBuyNotional: 0, totalSellNotional: 7_000 }),
    }), "pass", "Buys $0 are covered by current cash", "买入金额可由现金和计划卖出回款覆盖"],
    ["cash", "a cash value that is not a number covers no buy", input({
      account: account({ totalCashValue: Number.NaN }), plan: plan({ totalBuyNotional: 100, totalSellNotional: 7_000 }),
    }), "fail", "Buys $100 exceed cash plus expected sell proceeds $NaN", "现金不足；不会使用保证金完成策略买入"],
    ["cash", "a cash text covers no buy", input({
      account: account({ totalCashValue: "20000" as never }), plan: plan({ totalBuyNotional: 100, totalSellNotional: 0 }),
    }), "fail", "Buys $100 exceed cash plus expected sell proceeds $NaN", "现金不足；不会使用保证金完成策略买入"],
    ["notional", "a share above the single-order limit", input({ plan: plan({ childOrders: [], slicingIssue: { code: "single_share_above_limit", symbol: "BRK.A" } }) }),
      "fail", "BRK.A costs more than the single-order limit", "BRK.A 单股保护价已超过单笔订单金额上限"],
    ["notional", "a fractional order", input({ plan: plan({ childOrders: [], slicingIssue: { code: "non_integer_order_quantity", symbol: "SPY" } }) }),
      "fail", "SPY order quantity is not a whole number; automatic execution stopped", "SPY 订单数量非整数，已停止自动执行"],
    ["notional", "a child above the limit", input({ plan: plan({ childOrders: [{ notional: 15_000.5 }, { notional: 100 }] }) }), "fail",
      "Largest child order $15,001, 2 child order(s)", "订单无法按当前单笔金额上限拆分"],
    ["instrument_universe", "a traded symbol outside the allowlist", input({
      plan: plan({ rows: [{ symbol: "TSLA", side: "buy", quantity: 1 }] }), account: account({ quotes: [quote("TSLA")] }),
    }), "fail", "Plan contains a symbol outside the signed allowlist", "计划包含不在白名单内的标的"],
    ["instrument_universe", "a symbol only a held strategy allows backs no order", input({
      ...twoStrategies, executionAllocations: [ALPHA], plan: plan({ rows: [{ symbol: "TLT", side: "buy", quantity: 1 }] }), account: account({ quotes: [quote("TLT")] }),
    }), "fail", "Plan contains a symbol outside the signed allowlist", "计划包含不在白名单内的标的"],
    ["instrument_universe", "the same symbol with its strategy due", input({
      ...twoStrategies, executionAllocations: [BETA], plan: plan({ rows: [{ symbol: "TLT", side: "buy", quantity: 1 }] }), account: account({ quotes: [quote("TLT")] }),
    }), "pass", "All planned orders are in the signal allowlist", "计划订单都在信号白名单内"],
    ["instrument_universe", "a short position in the allowlist", input({ account: account({ positions: [{ symbol: "QQQ", quantity: -3 }] }) }),
      "fail", "A managed symbol has a short position and requires manual reconciliation", "计划包含不在白名单内的标的"],
    ["open_orders", "open orders unknown", input({ account: account({ openOrdersUnknown: true }) }), "fail",
      "Related open orders must be checked immediately before submission", "真正提交前会自动核对相关未完成订单，避免重复下单"],
    ["open_orders", "an open order on a traded symbol", input({ account: account({ openOrders: [{ symbol: "spy" }] }) }), "fail",
      "An open broker order overlaps a planned symbol", "真正提交前会自动核对相关未完成订单，避免重复下单"],
    ["open_orders", "an open order on a held symbol", input({
      plan: plan({ rows: [{ symbol: "SPY", side: "buy", quantity: 20 }, { symbol: "QQQ", side: "hold", quantity: 0 }] }),
      account: account({ openOrders: [{ symbol: "QQQ" }], quotes: [quote("SPY"), quote("QQQ")] }),
    }), "pass", "No conflicting broker orders in the snapshot", "券商快照中没有未完成订单"],
    ["intent", "an unresolved batch", input({ unresolvedAccountBatch: true, existingIntentIds: ["intent_0a1b2c3d"] }), "fail",
      "An earlier local execution batch for this broker account is unresolved", "相同账户/信号/时间的意图已存在"],
    ["intent", "the same intent exists", input({ existingIntentIds: ["intent_0a1b2c3d"] }), "fail",
      "This signal/account/schedule intent already exists locally", "相同账户/信号/时间的意图已存在"],
    ["confirmation", "only hold rows", input({ plan: plan({ rows: [{ symbol: "SPY", side: "hold", quantity: 0 }], childOrders: [], totalBuyNotional: 0 }) }),
      "pass", "No planned orders currently require confirmation", "已满足当前模式的确认要求"],
    ["confirmation", "read-only mode", input({ executionMode: "read_only" }), "pass", "Read-only mode will not submit orders", "已满足当前模式的确认要求"],
    ["release_stage", "read-only mode", input({ executionMode: "read_only" }), "pass", "Current release stage permits this mode", "当前账户支持此执行模式"],
    ["release_stage", "no snapshot", input({ account: null }), "pass", "Broker environment will be verified after connection",
      "连接券商后会确认当前构建是否支持该账户环境"],
    ["release_stage", "a live account in a production build", input({ account: account({ accountEnvironment: "live" }) }), "pass",
      "Automatic execution is enabled for this production IBKR live account", "当前账户支持此执行模式"],
    ["release_stage", "a live account without live execution", input({ account: account({ accountEnvironment: "live" }), liveExecutionEnabled: false }),
      "fail", "Live automatic execution is disabled for this build",
      "当前版本尚未开放 IBKR 实盘自动下单，实盘订单不会提交；切换到 Paper 账户可测试自动执行"],
  ];

  it.each(rows)("%s: %s", (id, _what, i, status, en, zh) => {
    const g = gate(i, id);
    expect([g.status, g.detail]).toEqual([status, en]);
    const local = localizeGate(g, "zh-CN");
    expect([local.status, local.detail]).toEqual([status, zh]);
    expect(localizeGate(g, "en")).toBe(g);
  });

  it("allows submission on warnings, and never without a trade or in read-only mode", () => {
    const warned = evaluateGates(input({ account: account({ totalCashValue: 4000 }), plan: plan({ totalBuyNotional: 10_000, totalSellNotional: 7_000 }) }));
    expect(warned.canSubmit).toBe(true);
    const holdOnly = evaluateGates(input({ plan: plan({ rows: [{ symbol: "SPY", side: "hold", quantity: 0 }], childOrders: [], totalBuyNotional: 0 }) }));
    expect(holdOnly.gates.every((g) => g.status !== "fail")).toBe(true);
    expect(holdOnly.canSubmit).toBe(false);
    expect(evaluateGates(input({ executionMode: "read_only" })).canSubmit).toBe(false);
    expect(evaluateGates(input({ allocations: [] })).canSubmit).toBe(false);
    expect(evaluateGates(input({ killSwitch: null })).canSubmit).toBe(false);
  });

  it("shows the Chinese labels of all sixteen gates", () => {
    expect(evaluateGates(input()).gates.map((g) => localizeGate(g, "zh-CN").label)).toEqual([
      "登录会话", "策略执行权限", "策略交易时段", "服务端执行开关", "策略信号状态", "券商连接", "交易时间", "下单价格", "资金比例限制",
      "现金资金检查", "子订单金额与拆单", "ETF 做多白名单", "重复订单保护", "重复执行拦截", "用户确认", "实盘自动下单",
    ]);
  });

  it("keeps the English texts of a gate id it does not know, and words a quote failure without its prefix", () => {
    const unknown = { id: "execution", label: "Execution", status: "fail" as const, detail: "x" };
    expect(localizeGate(unknown, "zh-CN")).toBe(unknown);
    expect(localizeGate({ id: "quotes", label: "Order pricing", status: "fail" as const, detail: "re-check" }, "zh-CN").detail).toBe(
      "真正提交前会自动刷新最新价格并重新计算订单",
    );
    expect(
      localizeGate({ id: "quotes", label: "", status: "fail" as const, detail: "Quote validation failed: SPY delayed market data cannot authorize overnight execution" }, "zh-CN").detail,
    ).toBe("SPY 当前没有夜盘实时行情，自动夜盘下单已阻止");
  });
});

describe("amount texts and versions", () => {
  it.each([
    [15000, "$15,000"], [0, "$0"], [10030.4, "$10,030"], [1234567.5, "$1,234,568"],
  ])("money %s → %s", (value, text) => expect(moneyText(value)).toBe(text));

  it.each([
    [35, "35.0%"], [0, "0.0%"], [0.05, "0.05%"], [0.1, "0.1%"], [-0.05, "-0.05%"], [100, "100.0%"],
  ])("percent %s → %s", (value, text) => expect(percentText(value)).toBe(text));

  it.each([
    ["0.2.45", "0.2.46", true], ["0.2.45", "0.2.45", false], ["0.2.45", "0.2", false], ["0.2", "0.2.1", true],
    ["0.2.45", "v0.2.45-rc1", true], ["0.2.45", "v0.2.45-rc", false], ["0.10.0", "0.9.9", false], ["0.2.45", "", false],
  ])("%s below %s: %s", (version, minimum, below) => expect(isVersionBelow(version, minimum)).toBe(below));
});

describe("instrument universe: leaving a symbol the signals dropped", () => {
  const universe = (i: GateInput) => gate(i, "instrument_universe");
  const tlt = (side: "buy" | "sell", quantity: number, targetQuantity: number) =>
    plan({ rows: [{ symbol: "SPY", side: "buy", quantity: 20, targetQuantity: 20 }, { symbol: "TLT", side, quantity, targetQuantity }] });
  it.each([
    ["a sale of every share of an earlier target passes", tlt("sell", 10, 0), ["SPY", "TLT"], "pass", "All planned orders are in the signal allowlist"],
    ["the run's symbols are compared in normal form", tlt("sell", 10, 0), [" tlt"], "pass", "All planned orders are in the signal allowlist"],
    ["not among the run's symbols", tlt("sell", 10, 0), ["SPY"], "fail", "Plan contains a symbol outside the signed allowlist"],
    ["without the run's symbols", tlt("sell", 10, 0), undefined, "fail", "Plan contains a symbol outside the signed allowlist"],
    // Another strategy, held, still targets TLT: its part stays and only the rest is sold.
    ["a sale down to a held strategy's part", tlt("sell", 6, 4), ["TLT"], "pass", "All planned orders are in the signal allowlist"],
    ["a buy", tlt("buy", 5, 15), ["TLT"], "fail", "Plan contains a symbol outside the signed allowlist"],
  ] as const)("%s", (_name, p, exitSymbols, status, detail) => {
    const result = universe(input({ plan: p, exitSymbols }));
    expect([result.status, result.detail]).toEqual([status, detail]);
  });

  it("still refuses a short position in the allowlist whatever the run may sell", () => {
    const i = input({ plan: tlt("sell", 10, 0), exitSymbols: ["TLT"], account: account({ positions: [{ symbol: "SPY", quantity: -1 }] }) });
    expect(universe(i).detail).toBe("A managed symbol has a short position and requires manual reconciliation");
  });
});
