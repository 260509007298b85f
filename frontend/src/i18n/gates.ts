// The Chinese rendering of the pre-flight gates. The English details carry the facts (symbols,
// ages, amounts); the Chinese detail is chosen from them by the first matching rule.
import type { Locale } from "./locale";

export interface GateText {
  id: string;
  label: string;
  status: "pass" | "warn" | "fail";
  detail: string;
}

const CHINESE: Readonly<Record<string, { label: string; pass: string; fail: string; warn?: string }>> = {
  auth: { label: "登录会话", pass: "本地客户端已有有效登录", fail: "需要先登录" },
  strategy: { label: "策略执行权限", pass: "策略允许桌面端执行", fail: "当前策略不可执行" },
  strategy_sessions: { label: "策略交易时段", pass: "本次到点策略组使用同一交易时段", fail: "本次到点策略组的交易时段不一致" },
  kill_switch: { label: "服务端执行开关", pass: "服务端允许执行", fail: "服务端执行状态不可用或已关闭" },
  signal: { label: "策略信号状态", pass: "全部策略均有有效签名目标", fail: "执行前会自动获取并校验最新信号" },
  broker: { label: "券商连接", pass: "已连接 IBKR Gateway/TWS 快照", fail: "券商账户快照不可用" },
  market: { label: "交易时间", pass: "券商快照显示美股市场开放", fail: "软件可随时使用；执行时会再次确认是否在可交易时段" },
  quotes: {
    label: "下单价格",
    pass: "行情在五分钟内",
    fail: "扩展时段要求对应时段实时行情；冻结、仅收盘价或过期行情不会下单",
    warn: "正常盘延迟行情可用于自动实盘；订单使用市价单并预留 3% 买入力",
  },
  allocation: { label: "资金比例限制", pass: "总仓位和单策略仓位在本地上限内", fail: "总仓位或单策略仓位超过本地上限" },
  cash: { label: "现金资金检查", pass: "买入金额可由现金和计划卖出回款覆盖", fail: "现金不足；不会使用保证金完成策略买入" },
  notional: { label: "子订单金额与拆单", pass: "每个子订单金额均在单笔上限内", fail: "订单无法按当前单笔金额上限拆分" },
  instrument_universe: { label: "ETF 做多白名单", pass: "计划订单都在信号白名单内", fail: "计划包含不在白名单内的标的" },
  open_orders: { label: "重复订单保护", pass: "券商快照中没有未完成订单", fail: "执行时核对本次标的，避免已有未成交单时重复下单" },
  intent: { label: "重复执行拦截", pass: "此电脑上是新的执行意图", fail: "相同账户/信号/时间的意图已存在" },
  confirmation: { label: "用户确认", pass: "已满足当前模式的确认要求", fail: "需要确认账户归属" },
  release_stage: {
    label: "实盘自动下单",
    pass: "当前账户支持此执行模式",
    fail: "当前版本尚未开放 IBKR 实盘自动下单，实盘订单不会提交；切换到 Paper 账户可测试自动执行",
  },
};

const SESSION_WORDS: Readonly<Record<string, string>> = { pre_market: "盘前", after_hours: "盘后", overnight: "夜盘" };

const after = (text: string, prefix: string) => (text.startsWith(prefix) ? text.slice(prefix.length) : null);

function quoteFailureText(detail: string): string {
  const rest = after(detail, "Quote validation failed: ");
  if (rest === null) return "真正提交前会自动刷新最新价格并重新计算订单";
  let m = /^(\S+) delayed market data cannot authorize (\S+) execution$/.exec(rest);
  const word = m ? SESSION_WORDS[m[2]!] : undefined;
  if (m && word) return `${m[1]} 当前没有${word}实时行情，自动${word}下单已阻止`;
  if ((m = /^(\S+) market data is (delayed|frozen|delayed_frozen)$/.exec(rest))) {
    return `${m[1]} 当前仅有冻结行情，自动下单已阻止；请等待实时行情恢复`;
  }
  if ((m = /^(\S+) quote is missing$/.exec(rest))) {
    return `${m[1]} 未返回行情，自动下单已阻止；请检查 IBKR 行情订阅及模拟账户共享设置`;
  }
  if ((m = /^(\S+) quote is (\d+) seconds old$/.exec(rest))) {
    return `${m[1]} 行情已过期（${m[2]} 秒），自动下单已阻止；请检查 IBKR 实时行情`;
  }
  return `行情校验失败：${rest}`;
}

function chineseDetail(gate: GateText): string | null {
  const { id, status, detail } = gate;
  if (id === "signal" && status === "fail") {
    const resolved = after(detail, "Strategy states resolved ");
    if (resolved !== null) return `当前可执行信号 ${resolved}；其余策略会在下一执行窗口前刷新，本次不会补单`;
    if (detail === "Signal expired") return "信号已过有效期，执行前需取得新信号";
    if (detail === "Signal revoked") return "服务端已撤销该信号，禁止执行";
    const failed = after(detail, "Signal validation failed: ");
    if (failed !== null) {
      return failed === "signature is not verified"
        ? "本机缓存信号尚未重新验签，当前禁止自动下单；App 将在执行前重新校验已采用目标"
        : `信号校验失败，禁止执行：${failed}`;
    }
  }
  if (id === "release_stage" && detail === "Broker environment will be verified after connection") {
    return "连接券商后会确认当前构建是否支持该账户环境";
  }
  if (id === "market" && status === "fail" && /^The execution batch cannot finish before the \S+ session safety buffer$/.test(detail)) {
    return "本批子订单无法在收盘前的安全缓冲时间之前完成，本次不会提交订单";
  }
  if (id === "market" && status === "fail") return "软件可随时使用；真正提交前会自动确认可交易时段";
  if (id === "quotes" && status === "warn") return "当前为延迟行情；正常盘允许自动实盘并使用市价单，买入力按延迟价格额外预留 3%";
  if (id === "quotes" && status === "fail") return quoteFailureText(detail);
  if (id === "open_orders" && status === "fail") return "真正提交前会自动核对相关未完成订单，避免重复下单";
  if (id === "allocation" && status === "fail") {
    const m = /^(.+) total, largest sleeve (.+), max (.+) per strategy$/.exec(detail);
    if (m) return `当前总分配 ${m[1]}，最大单策略 ${m[2]}，本地单策略上限 ${m[3]}。点击此项可直接调整。`;
  }
  if (id === "notional" && status === "fail") {
    let m = /^(\S+) order quantity is not a whole number; automatic execution stopped$/.exec(detail);
    if (m) return `${m[1]} 订单数量非整数，已停止自动执行`;
    if ((m = /^(\S+) costs more than the single-order limit$/.exec(detail))) return `${m[1]} 单股保护价已超过单笔订单金额上限`;
  }
  return null;
}

// The gate as shown in `locale`: unchanged in English; in Chinese with the label of its id and a
// Chinese detail. A gate id without an entry keeps its English texts.
export function localizeGate<G extends GateText>(gate: G, locale: Locale): G {
  if (locale === "en") return gate;
  const entry = CHINESE[gate.id];
  if (!entry) return gate;
  const table = gate.status === "pass" ? entry.pass : gate.status === "warn" ? (entry.warn ?? entry.fail) : entry.fail;
  return { ...gate, label: entry.label, detail: chineseDetail(gate) ?? table };
}

// The gate ids that have Chinese texts.
export const CHINESE_GATE_IDS: readonly string[] = Object.keys(CHINESE);

// An automatic run refused by its gates: the failing gates' details, in Chinese as localized.
export function gateRefusalMessage(gates: readonly GateText[], locale: Locale): string {
  const failing = gates.filter((gate) => gate.status === "fail").map((gate) => localizeGate(gate, locale).detail);
  return locale === "zh-CN" ? `未执行：${failing.join("；")}` : `Not executed: ${failing.join("; ")}`;
}

export interface SignalIssueItem {
  strategyName: string;
  message: string;
  status?: number | null;
}

// What the workspace shows for a failing "signal" gate while signal issues are held.
export function signalRefreshFailedText(items: readonly SignalIssueItem[], locale: Locale): string {
  const parts = items.map((item) => `${item.strategyName}: ${item.message}${typeof item.status === "number" ? ` (HTTP ${item.status})` : ""}`);
  return locale === "zh-CN"
    ? `当前信号刷新失败：${parts.join("；")}。到点前会自动重试；仍失败则跳过，不会补单。`
    : `Signal refresh failed: ${parts.join("; ")}. The app retries before the scheduled time; if it still fails, the run is skipped without a catch-up order.`;
}

const OLD_NOTIONAL_REFUSAL = "未执行：单笔或本次执行金额超过限制";

// A stored outcome's message as shown after loading: an older Chinese refusal by the "notional"
// gate alone read as if an amount limit had been exceeded, while the gate checks the slicing.
export function storedOutcomeMessage(outcome: { gateIds: readonly string[]; message: string }): string {
  return outcome.gateIds.length === 1 && outcome.gateIds[0] === "notional" && outcome.message === OLD_NOTIONAL_REFUSAL
    ? "未执行：订单拆分检查未通过；未提交任何订单"
    : outcome.message;
}
