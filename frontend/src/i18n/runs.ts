// The texts of the automatic runs: the outcomes a run records, the audit events of connections,
// polling, quotes and the desktop, and the tray line. Each is a keyed function of its facts, the
// same keys in both languages.
import type { Locale } from "./locale";
import { receiptText } from "./receipts";

// A receipt's or the core's message inside a Chinese text: the core's own texts in Chinese.
const core = (message: string) => receiptText(message, "zh-CN");

export interface RunTexts {
  // Outcomes of a preparation that stopped, and of the run.
  preCloseWindowInvalid: string;
  notConnected(broker: string): string;
  connectionLost: string;
  killSwitchUnavailable: string;
  verifiedTargetsMissing(names: readonly string[]): string;
  authorizationMissing: string;
  otherStrategiesWithoutTarget(ids: readonly string[]): string;
  snapshotUnavailable(broker: string): string;
  notExecuted(error: string): string;
  preparing(broker: string): string;
  submittedOrderId(broker: string): string;
  created(broker: string, count: number, message: string): string;
  nothingSent(broker: string, message: string): string;
  reconcile(message: string): string;
  stopped(broker: string, filled: number, orders: number, message: string): string;
  saveFailed(error: string): string;
  belowMinimum(minimum: string): string;
  fractionalTail(drift: number): string;
  withinDrift(drift: number): string;
  // Written by earlier versions' signal refreshes; kept so that their stored audit events still
  // show in either language. A refresh now records the scheduler's own missed outcome instead.
  missedWindows(count: number): string;
  // Run-log messages of quotes and reconciliation.
  noUsableQuote(broker: string): string;
  reconciliationEvidence(broker: string, evidence: string): string;
  evidenceReconciled(broker: string): string;
  // A child, and its batch, settled without evidence once the trading day ended.
  childOutcomeUnknown(broker: string): string;
  outcomeUnknown(broker: string): string;
  reconcileFailed(broker: string, error: string): string;
  // Audit events of the workspace's signal refresh.
  signalRefreshFailed(message: string): string;
  signalIssue(name: string, message: string): string;
  // Audit events of the connections and the account.
  disconnected(brokerType: string): string;
  longbridgeAuthorizationEnded: string;
  readFailed(broker: string, error: string): string;
  accountRefreshed(broker: string): string;
  accountRefreshedQuotesMissing(broker: string, symbols: readonly string[], issue: string | undefined): string;
  quotesUnavailable(symbols: string, message: string): string;
  quotesRetrying(symbols: string): string;
  quotesStillMissing(symbols: string): string;
  quotesRecovered(symbols: string): string;
  // Audit events of the desktop.
  windowClosed: string;
  launchAtLoginEnabled: string;
  launchAtLoginDisabled: string;
  launchAtLoginFailed: string;
  quitFailed(error: string): string;
  // Audit events of the sign-in.
  loginBrowserFailed(error: string): string;
  loginFailed(step: string, error: string): string;
  // The tray line.
  trayPaused: string;
  trayNobodySignedIn: string;
  trayDisconnected(broker: string): string;
  trayNext(time: string): string;
  trayRunning(names: readonly string[], progress: string): string;
  trayNextShort(time: string): string;
  trayOtherBrokerPaused(broker: string, active: string): string;
  trayOtherBrokerNamed(broker: string, active: string, names: readonly string[]): string;
  // Audit events of a broker connection and of the first start.
  connectedTo(alias: string): string;
  connectedTrading(alias: string): string;
  executorInitialized: string;
  // A request to the strategy service that failed: the page's own text of it, and its HTTP status.
  serviceIssue(message: string, status?: string): string;
}

// The page's own texts of a failed request to the strategy service, in Chinese.
const SERVICE_ZH: Readonly<Record<string, string>> = {
  "Ventorel request timed out.": "策略服务请求超时。",
  "Ventorel request failed.": "策略服务请求失败。",
  "Ventorel response was interrupted.": "策略服务的响应中断。",
  "Execution signal read deadline expired.": "执行信号的读取期限已过。",
  "Desktop login required.": "需要先登录。",
  "The signed execution window expired before the signal could be read.": "签名执行窗口在读取到信号前已结束。",
  "The signed execution-window deadline is invalid.": "签名执行窗口的截止时间无效。",
};

function withStatus(message: string, status: string | undefined): string {
  return status ? `${message} (HTTP ${status})` : message;
}

const en: RunTexts = {
  preCloseWindowInvalid: "Not executed: the pre-close execution window is invalid",
  notConnected: (broker) => `Not executed: ${broker} is not connected`,
  connectionLost: "Not executed: the broker connection was lost during execution preflight",
  killSwitchUnavailable: "Not executed: the latest execution safety switch state is unavailable",
  verifiedTargetsMissing: (names) => `Not executed: verified targets are missing (${names.join(", ")})`,
  authorizationMissing: "Not executed: signed execution authorization was not issued for the current broker account",
  otherStrategiesWithoutTarget: (ids) => `Not executed: other strategies have no adopted target (${ids.join(", ")})`,
  snapshotUnavailable: (broker) => `Not executed: unable to refresh the ${broker} account snapshot`,
  notExecuted: (error) => `Not executed: ${error}`,
  preparing: (broker) => `Preparing execution: refreshing the ${broker} account; no order has been submitted`,
  submittedOrderId: (broker) => `Submitted for broker execution: ${broker} returned an order ID`,
  created: (broker, count, message) => `Submitted for broker execution: ${broker} created ${count} order(s); ${message}`,
  nothingSent: (broker, message) => `Not executed: ${message}; no order was submitted to ${broker}`,
  reconcile: (message) => `Broker outcome requires reconciliation: ${message}`,
  stopped: (broker, filled, orders, message) => `Stopped part-way: ${broker} filled ${filled} of ${orders} order(s); ${message}`,
  saveFailed: (error) => `Not executed: the execution record could not be saved (${error}); no order was submitted`,
  belowMinimum: (minimum) => `No trade: the estimated rebalance is below the ${minimum} minimum`,
  fractionalTail: (drift) =>
    `No whole-share trade: the remaining difference is under one share or within the ${drift}% drift threshold; the fractional tail remains unchanged`,
  withinDrift: (drift) => `No trade: account positions match the portfolio target or remain within the ${drift}% drift threshold`,
  missedWindows: (count) => `${count} strategy window(s) were missed; no backfill was submitted`,
  noUsableQuote: (broker) => `${broker} returned no usable quote`,
  reconciliationEvidence: (broker, evidence) => `${broker} reconciliation evidence: ${evidence}`,
  evidenceReconciled: (broker) => `${broker} order evidence reconciled`,
  childOutcomeUnknown: (broker) => `${broker} gave no evidence of this order before its trading day ended; its outcome is unknown: check ${broker}`,
  outcomeUnknown: (broker) => `${broker} gave no evidence of at least one order before its trading day ended; its outcome is unknown: check ${broker}. The account is no longer held for this batch`,
  reconcileFailed: (broker, error) => `${broker} could not reconcile the unresolved batch: ${error}; it stays unresolved and is asked again at the next account read`,
  signalRefreshFailed: (message) => `Signal refresh failed: ${message}`,
  signalIssue: (name, message) => `${name}: ${message}`,
  disconnected: (brokerType) => `Disconnected ${brokerType}`,
  longbridgeAuthorizationEnded: "Longbridge authorization ended; the in-memory OAuth session was cleared",
  readFailed: (broker, error) => `${broker} disconnected; automatic execution is paused: ${error}`,
  accountRefreshed: (broker) => `${broker} account and quotes refreshed manually`,
  accountRefreshedQuotesMissing: (broker, symbols, issue) =>
    `${broker} account refreshed; ${symbols.join(", ")} quotes are unavailable` + (issue ? `: ${issue}` : " and automatic recovery continues"),
  quotesUnavailable: (symbols, message) => `${symbols} quotes are unavailable: ${message}; no order will be submitted without quotes`,
  quotesRetrying: (symbols) => `${symbols} quotes are temporarily unavailable; retrying automatically`,
  quotesStillMissing: (symbols) => `${symbols} quotes remain unavailable; retries continue and no order will be submitted without quotes`,
  quotesRecovered: (symbols) => `${symbols} quotes recovered automatically`,
  windowClosed: "Window closed; automatic execution continues in the menu bar",
  launchAtLoginEnabled: "Launch at login enabled",
  launchAtLoginDisabled: "Launch at login disabled",
  launchAtLoginFailed: "Unable to update launch-at-login setting",
  quitFailed: (error) => `Unable to quit the desktop app: ${error}`,
  loginBrowserFailed: (error) => `Login browser open failed: ${error}`,
  loginFailed: (step, error) => `Desktop login failed (${step}): ${error}`,
  trayPaused: "Automatic execution is paused",
  trayNobodySignedIn: "Automatic execution paused: nobody is signed in",
  trayDisconnected: (broker) => `Automatic execution paused: ${broker} disconnected`,
  trayNext: (time) => `Running in background · Next ${time} ET`,
  trayRunning: (names, progress) => `Running now · ${names.join(", ")} · ${progress}`,
  trayNextShort: (time) => `Next ${time} ET`,
  trayOtherBrokerPaused: (broker, active) => `${broker} paused while ${active} is active`,
  trayOtherBrokerNamed: (broker, active, names) => `${broker} paused while ${active} is active: ${names.join(", ")}`,
  connectedTo: (alias) => `Connected to ${alias}`,
  connectedTrading: (alias) => `Connected to ${alias} (trading enabled)`,
  executorInitialized: "Local desktop executor initialized",
  serviceIssue: (message, status) => withStatus(message, status),
};

const zh: RunTexts = {
  preCloseWindowInvalid: "未执行：尾盘执行窗口无效",
  notConnected: (broker) => `未执行：${broker} 未连接`,
  connectionLost: "未执行：券商连接在执行预检期间中断",
  killSwitchUnavailable: "未执行：未取得最新执行安全开关状态",
  verifiedTargetsMissing: (names) => `未执行：缺少已验签目标（${names.join("、")}）`,
  authorizationMissing: "未执行：未取得当前券商账户的签名执行授权",
  otherStrategiesWithoutTarget: (ids) => `未执行：其他策略尚无已采用目标（${ids.join(", ")}）`,
  snapshotUnavailable: (broker) => `未执行：无法刷新 ${broker} 账户快照`,
  notExecuted: (error) => `未执行：${core(error)}`,
  preparing: (broker) => `准备执行：正在刷新 ${broker} 账户状态，尚未提交订单`,
  submittedOrderId: (broker) => `已提交券商执行：${broker} 已返回订单号`,
  created: (broker, count, message) => `已提交券商执行：${broker} 已创建 ${count} 笔订单；${core(message)}`,
  nothingSent: (broker, message) => `未执行：${core(message)}；未提交任何 ${broker} 订单`,
  reconcile: (message) => `券商结果待核对：${core(message)}`,
  stopped: (broker, filled, orders, message) => `中途停止：${broker} ${orders} 笔订单中已成交 ${filled} 笔；${core(message)}`,
  saveFailed: (error) => `未执行：执行记录未能保存（${error}），未提交任何订单`,
  belowMinimum: (minimum) => `无需交易：预计调仓金额低于 ${minimum} 最小调仓金额`,
  fractionalTail: (drift) => `无需整数股交易：剩余差额不足 1 股或未超过 ${drift}% 漂移阈值；小数尾仓保持不变`,
  withinDrift: (drift) => `无需交易：账户持仓已达到组合目标，或偏差未超过 ${drift}% 漂移阈值`,
  missedWindows: (count) => `${count} 个策略已错过本次执行窗口，未补单`,
  noUsableQuote: (broker) => `${broker} 未返回可用行情`,
  reconciliationEvidence: (broker, evidence) => `${broker} 对账依据：${evidence}`,
  evidenceReconciled: (broker) => `${broker} 订单依据已核对`,
  childOutcomeUnknown: (broker) => `该订单的交易日结束前 ${broker} 未给出任何依据；结果未知：请核对 ${broker}`,
  outcomeUnknown: (broker) => `至少一笔订单的交易日结束前 ${broker} 未给出任何依据；结果未知：请核对 ${broker}。账户不再因该批次被占用`,
  reconcileFailed: (broker, error) => `${broker} 未能核对待处理批次：${error}；批次仍待核对，下次读取账户时再次核对`,
  signalRefreshFailed: (message) => `信号刷新失败：${message}`,
  signalIssue: (name, message) => `${name}：${message}`,
  disconnected: (brokerType) => `已断开 ${brokerType}`,
  longbridgeAuthorizationEnded: "已退出长桥授权；本次运行的 OAuth 会话已清除",
  readFailed: (broker, error) => `${broker} 连接已断开，自动执行已暂停：${error}`,
  accountRefreshed: (broker) => `${broker} 账户与行情已手动刷新`,
  accountRefreshedQuotesMissing: (broker, symbols, issue) =>
    `${broker} 账户已刷新；${symbols.join("、")} 行情不可用` + (issue ? `：${issue}` : "，系统仍在自动恢复"),
  quotesUnavailable: (symbols, message) => `${symbols} 行情不可用：${message}；缺少行情时不会下单`,
  quotesRetrying: (symbols) => `${symbols} 行情暂不可用，系统正在自动重试`,
  quotesStillMissing: (symbols) => `${symbols} 行情仍不可用；系统会继续重试，缺少行情时不会下单`,
  quotesRecovered: (symbols) => `${symbols} 行情已自动恢复`,
  windowClosed: "窗口已关闭，自动执行继续在菜单栏后台运行",
  launchAtLoginEnabled: "已开启登录时自动启动",
  launchAtLoginDisabled: "已关闭登录时自动启动",
  launchAtLoginFailed: "无法更新登录时自动启动设置",
  quitFailed: (error) => `无法退出客户端：${error}`,
  loginBrowserFailed: (error) => `无法打开登录浏览器：${error}`,
  loginFailed: (step, error) => `桌面端登录失败（${step}）：${error}`,
  trayPaused: "自动执行已暂停",
  trayNobodySignedIn: "自动执行已暂停：未登录",
  trayDisconnected: (broker) => `自动执行暂停：${broker} 未连接`,
  trayNext: (time) => `后台运行中 · 下次 ${time} ET`,
  trayRunning: (names, progress) => `正在运行 · ${names.join("、")} · ${progress}`,
  trayNextShort: (time) => `下次 ${time} ET`,
  trayOtherBrokerPaused: (broker, active) => `${active} 为当前券商，${broker} 已暂停`,
  trayOtherBrokerNamed: (broker, active, names) => `${active} 为当前券商，${broker} 已暂停：${names.join("、")}`,
  connectedTo: (alias) => `已连接券商账户 ${alias}`,
  connectedTrading: (alias) => `已连接券商账户 ${alias}（交易已启用）`,
  executorInitialized: "本机执行器已初始化",
  serviceIssue: (message, status) => withStatus(SERVICE_ZH[message] ?? message, status),
};

export const runText: Readonly<Record<Locale, RunTexts>> = { en, "zh-CN": zh };
