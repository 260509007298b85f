// The health line of a strategy: its cause in words with the strategy's name, what the user can
// do, and when the next attempt is.
import type { Locale } from "./locale";

export interface HealthTexts {
  label: { good: string; warn: string; bad: string };
  cause: {
    ready(name: string): string;
    running(name: string, progress: string): string;
    paused(name: string): string;
    manual(name: string): string;
    session_expired(name: string): string;
    signed_out(name: string): string;
    no_signal_access(name: string): string;
    unresolved_batch(name: string): string;
    broker_disconnected(name: string, broker: string): string;
    server_disabled(name: string): string;
    client_outdated(name: string): string;
    signal_revoked(name: string): string;
    signal_issue(name: string, message: string): string;
    // `unverified`: the strategies whose signal did not verify, by name; it may hold `name`.
    signal_unverified(name: string, unverified: readonly string[]): string;
    batch_issue(name: string): string;
    // {at}: the run's instant; {expiry}: when the latest known signal stops being in force. The
    // run fetches the latest signal itself, so it may still go.
    signal_expires(name: string, at: string, expiry: string, expired: boolean): string;
    waiting_for_target(name: string, others: readonly string[]): string;
    quote_problem(name: string, detail: string): string;
    gate(name: string, label: string, detail: string): string;
    refused(name: string, message: string): string;
  };
  action: {
    ready: string;
    running: string;
    paused: string;
    manual: string;
    session_expired: string;
    signed_out: string;
    no_signal_access: string;
    unresolved_batch: string;
    broker_disconnected(broker: string): string;
    server_disabled: string;
    client_outdated: string;
    signal_revoked: string;
    signal_issue: string;
    signal_unverified: string;
    batch_issue: string;
    signal_expires(at: string): string;
    waiting_for_target(others: readonly string[]): string;
    quote_problem: string;
    gate: string;
    refused: string;
  };
  // What keeps an unresolved batch from being reconciled, in place of its plain action.
  reconciliation: {
    disconnected(broker: string): string;
    failed(broker: string, error: string): string;
  };
  // What clears the cause of a refused run, by the refusal's kind; "refused" above when no
  // action of the user's clears it.
  refusal: {
    broker(broker: string): string;
    signal_service: string;
    signal_refresh: string;
    verified_targets: string;
    authorization: string;
    kill_switch: string;
    others_without_target(others: readonly string[]): string;
    limits: string;
    cash: string;
    quotes: string;
    hours: string;
    open_orders: string;
    short_position: string;
    release_stage: string;
    save: string;
    other_account: string;
  };
  // The label of the line while the strategy's run executes.
  runningLabel: string;
  // The orders of a run so far.
  runProgress(orders: number, sent: number, filled: number): string;
  // The other broker's automated strategies, which do not run while this one is active.
  pausedBroker(broker: string, active: string, names: readonly string[]): string;
  pausedBrokerAction(broker: string, active: string): string;
  // A cause and what to do about it, as one run of text.
  causeThenAction(cause: string, action: string): string;
  nextRun(time: string): string;
  runningNow(time: string): string;
  retryUntil(time: string): string;
  nextAttempt(time: string): string;
  afterResume: string;
  // The card's status while the next run will not go.
  heldStatus: string;
  heldStatusWarn: string;
  // The risk view, when a strategy's next run will not go although no gate blocks.
  heldTitle: string;
}

const en: HealthTexts = {
  label: { good: "Next run expected to go", warn: "Next run at risk", bad: "Next run will not go" },
  cause: {
    ready: (name) => `${name}: nothing known now stops the next run`,
    running: (name, progress) => `${name} is running now: ${progress}`,
    paused: (name) => `${name} is paused: its next run places no order for it`,
    manual: (name) => `${name} has automatic execution off: no run is scheduled`,
    session_expired: (name) => `${name} will not run: your Ventorel session expired, so no signal can be fetched`,
    signed_out: (name) => `${name} will not run: nobody is signed in to Ventorel`,
    no_signal_access: (name) => `${name} will not run: your account has no access to its execution signal`,
    unresolved_batch: (name) => `${name} will not run: an earlier batch of this account is unresolved`,
    broker_disconnected: (name, broker) => `${name} will not run: ${broker} is disconnected`,
    server_disabled: (name) => `${name} will not run: Ventorel has stopped desktop execution for it`,
    client_outdated: (name) => `${name} will not run: this app version is below the service's minimum`,
    signal_revoked: (name) => `${name} will not run: Ventorel revoked its signal`,
    signal_issue: (name, message) => `${name}'s signal could not be fetched: ${message}`,
    signal_unverified: (name, unverified) =>
      unverified.includes(name)
        ? `${name} will not run: its signal failed verification`
        : `${name} will not run: the signal of ${unverified.join(", ")} failed verification, so the service's answer is not used`,
    batch_issue: (name) => `${name}: the last signal request did not complete`,
    signal_expires: (name, at, expiry, expired) =>
      `${name} runs at ${at} only if the strategy service publishes a signal in force by then: the latest one ${expired ? "expired" : "expires"} at ${expiry}`,
    waiting_for_target: (name, others) => `${name} will not run: ${others.join(", ")} has no target yet`,
    quote_problem: (name, detail) => `${name} may not run: ${detail}`,
    gate: (name, label, detail) => `${name} will not run: ${label}: ${detail}`,
    refused: (name, message) => `${name}'s run was not executed: ${message}`,
  },
  action: {
    ready: "Nothing to do.",
    running: "Nothing to do: the orders follow one another; the result shows here when the broker answers.",
    paused: "Resume it to include it in its next run.",
    manual: "Deploy it again with a schedule to run it automatically.",
    session_expired: "Sign in again.",
    signed_out: "Sign in to Ventorel.",
    no_signal_access: "Check this strategy's entitlement at Ventorel, or remove it.",
    unresolved_batch: "See History: the batch settles once its broker orders are reconciled.",
    broker_disconnected: (broker) => `Reconnect ${broker}.`,
    server_disabled: "Wait for Ventorel to allow it again; nothing is sent meanwhile.",
    client_outdated: "Update Ventorel Desktop.",
    signal_revoked: "Wait for a new signal; the revoked one is never traded.",
    signal_issue: "The app asks again before the run; use Refresh signals to try now.",
    signal_unverified: "The strategy service must publish a validly signed signal; until it does, the run is skipped. Refreshing signals cannot mend it.",
    batch_issue: "Use Refresh signals to try now.",
    signal_expires: (at) => `Nothing to do now: the run fetches the latest signal itself at ${at}. If none is in force then, it is skipped and no order is sent.`,
    waiting_for_target: (others) => `Wait for the first signal of ${others.join(", ")}, or pause or remove it.`,
    quote_problem: "Quotes are read again before the run; check the broker's market data.",
    gate: "Change the setting in Local risk or the allocation.",
    refused: "Nothing here clears it: the app tries again at the next attempt.",
  },
  reconciliation: {
    disconnected: (broker) => `Connect ${broker}: the batch is reconciled only while the app can read ${broker}.`,
    failed: (broker, error) => `${broker} could not reconcile the batch: ${error}. It is asked again at every account read.`,
  },
  refusal: {
    broker: (broker) => `Reconnect ${broker}.`,
    signal_service: "The app asks the signal service again; if it stays unreachable, check this computer's network.",
    signal_refresh: "Use Refresh signals to try now.",
    verified_targets: "The strategy service must publish a signal in force at the run's time; once it has, use Refresh signals.",
    authorization: "Check that this broker account is enabled for execution at Ventorel, then use Refresh signals.",
    kill_switch: "Nothing to do: the app reads Ventorel's safety switch again at the next attempt.",
    others_without_target: (others) => `Wait for the first signal of ${others.join(", ")}, or pause or remove it.`,
    limits: "Change the setting in Local risk or the allocation.",
    cash: "Add cash to the account or lower the allocation: buys are paid from cash and completed sells only.",
    quotes: "Check the broker's market data; quotes are read again before the next attempt.",
    hours: "Choose a time inside the strategy's session.",
    open_orders: "Let the open broker order for the symbol finish, or cancel it at the broker.",
    short_position: "Close the short position at the broker.",
    release_stage: "Use a paper account: this build does not trade live accounts automatically.",
    save: "Check that the app can write its data folder.",
    other_account: "Check which broker account is connected: the execution authorization was issued for another account. Connect the account enabled at Ventorel, or enable this one there.",
  },
  runningLabel: "Running now",
  runProgress: (orders, sent, filled) => `${sent} of ${orders} order${orders === 1 ? "" : "s"} sent · ${filled} filled`,
  pausedBroker: (broker, active, names) => `${broker} automation is paused while ${active} is the active broker: ${names.join(", ")} will not run`,
  pausedBrokerAction: (broker, active) => `Choose ${broker} in the top bar to run them; ${active}'s strategies then pause in turn.`,
  causeThenAction: (cause, action) => `${cause}. ${action}`,
  nextRun: (time) => `Next run ${time}`,
  runningNow: (time) => `Running now · window open until ${time}`,
  retryUntil: (time) => `Retried automatically until ${time}`,
  nextAttempt: (time) => `Next attempt ${time}`,
  afterResume: "Next attempt after you resume it",
  heldStatus: "Next run will not go",
  heldStatusWarn: "Next run at risk",
  heldTitle: "A strategy's next run will not go",
};

const zh: HealthTexts = {
  label: { good: "下次运行预计正常", warn: "下次运行有风险", bad: "下次运行不会执行" },
  cause: {
    ready: (name) => `${name}：目前没有会阻止下次运行的问题`,
    running: (name, progress) => `${name} 正在运行：${progress}`,
    paused: (name) => `${name} 已暂停：下次运行不会为它下单`,
    manual: (name) => `${name} 未开启自动执行：没有已安排的运行`,
    session_expired: (name) => `${name} 不会运行：Ventorel 登录已过期，无法获取信号`,
    signed_out: (name) => `${name} 不会运行：尚未登录 Ventorel`,
    no_signal_access: (name) => `${name} 不会运行：你的账户没有获取其执行信号的权限`,
    unresolved_batch: (name) => `${name} 不会运行：该账户上一批执行仍待核对`,
    broker_disconnected: (name, broker) => `${name} 不会运行：${broker} 未连接`,
    server_disabled: (name) => `${name} 不会运行：Ventorel 已暂停它的桌面执行`,
    client_outdated: (name) => `${name} 不会运行：当前版本低于服务端要求的最低版本`,
    signal_revoked: (name) => `${name} 不会运行：Ventorel 已撤销其信号`,
    signal_issue: (name, message) => `${name} 的信号获取失败：${message}`,
    signal_unverified: (name, unverified) =>
      unverified.includes(name) ? `${name} 不会运行：其信号未通过验签` : `${name} 不会运行：${unverified.join("、")} 的信号未通过验签，服务端本次答复不会被使用`,
    batch_issue: (name) => `${name}：上一次信号请求未完整返回`,
    signal_expires: (name, at, expiry, expired) => `${name} 仅当策略服务在 ${at} 前发布有效信号时才会运行：最新信号${expired ? "已于" : "将于"} ${expiry} 过期`,
    waiting_for_target: (name, others) => `${name} 不会运行：${others.join("、")} 尚无目标`,
    quote_problem: (name, detail) => `${name} 可能无法运行：${detail}`,
    gate: (name, label, detail) => `${name} 不会运行：${label}：${detail}`,
    refused: (name, message) => `${name} 本次未执行：${message}`,
  },
  action: {
    ready: "无需处理。",
    running: "无需处理：订单依次提交，券商回报后结果会显示在这里。",
    paused: "恢复后，它会参与下次运行。",
    manual: "重新部署并设置执行时间即可自动运行。",
    session_expired: "请重新登录。",
    signed_out: "请登录 Ventorel。",
    no_signal_access: "请在 Ventorel 检查该策略的权限，或移除它。",
    unresolved_batch: "查看执行记录：券商订单核对完成后该批次会自动结清。",
    broker_disconnected: (broker) => `请重新连接 ${broker}。`,
    server_disabled: "等待 Ventorel 重新开放；在此之前不会提交任何订单。",
    client_outdated: "请更新 Ventorel Desktop。",
    signal_revoked: "等待新信号；已撤销的信号永远不会交易。",
    signal_issue: "运行前会自动重试；也可点击刷新信号立即重试。",
    signal_unverified: "需由策略服务发布签名有效的信号；在此之前本次运行会跳过，刷新信号无法解决。",
    batch_issue: "点击刷新信号立即重试。",
    signal_expires: (at) => `现在无需处理：运行时会在 ${at} 自行获取最新信号；届时若无有效信号，本次跳过，不会提交任何订单。`,
    waiting_for_target: (others) => `等待 ${others.join("、")} 的首个信号，或暂停、移除它。`,
    quote_problem: "运行前会重新读取行情；请检查券商行情权限。",
    gate: "请在本地风控或资金比例中调整。",
    refused: "这里没有可处理的操作：系统会在下次尝试时重新执行。",
  },
  reconciliation: {
    disconnected: (broker) => `请连接 ${broker}：只有在能读取 ${broker} 时，该批次才会被核对。`,
    failed: (broker, error) => `${broker} 未能核对该批次：${error}。每次读取账户时都会再次核对。`,
  },
  refusal: {
    broker: (broker) => `请重新连接 ${broker}。`,
    signal_service: "系统会再次请求信号服务；若仍无法连接，请检查本机网络。",
    signal_refresh: "点击刷新信号立即重试。",
    verified_targets: "需要策略服务发布在运行时间有效的信号；发布后点击刷新信号。",
    authorization: "请在 Ventorel 确认该券商账户已开通执行，然后点击刷新信号。",
    kill_switch: "无需处理：系统会在下次尝试时重新读取 Ventorel 执行安全开关。",
    others_without_target: (others) => `等待 ${others.join("、")} 的首个信号，或暂停、移除它。`,
    limits: "请在本地风控或资金比例中调整。",
    cash: "请向账户补充现金或降低资金比例：买入只使用现金和已成交卖出的回款。",
    quotes: "请检查券商行情权限；下次尝试前会重新读取行情。",
    hours: "请选择位于该策略交易时段内的时间。",
    open_orders: "请等待该标的的券商未完成订单结束，或在券商处撤单。",
    short_position: "请在券商处平掉空头持仓。",
    release_stage: "请使用模拟盘账户：当前版本不会为实盘账户自动下单。",
    save: "请确认应用可以写入其数据目录。",
    other_account: "请检查当前连接的是哪个券商账户：执行授权签发给了另一个账户。请连接已在 Ventorel 开通执行的账户，或在 Ventorel 为当前账户开通。",
  },
  runningLabel: "正在运行",
  runProgress: (orders, sent, filled) => `已提交 ${sent}/${orders} 笔订单 · 已成交 ${filled} 笔`,
  pausedBroker: (broker, active, names) => `${active} 为当前券商时，${broker} 自动执行已暂停：${names.join("、")} 不会运行`,
  pausedBrokerAction: (broker, active) => `在顶栏选择 ${broker} 即可运行它们；届时 ${active} 的策略会暂停。`,
  causeThenAction: (cause, action) => `${cause}。${action}`,
  nextRun: (time) => `下次运行 ${time}`,
  runningNow: (time) => `正在运行 · 执行窗口开放至 ${time}`,
  retryUntil: (time) => `将自动重试至 ${time}`,
  nextAttempt: (time) => `下次尝试 ${time}`,
  afterResume: "恢复后再次尝试",
  heldStatus: "下次运行不会执行",
  heldStatusWarn: "下次运行有风险",
  heldTitle: "有策略的下次运行不会执行",
};

export const healthText: Readonly<Record<Locale, HealthTexts>> = { en, "zh-CN": zh };
