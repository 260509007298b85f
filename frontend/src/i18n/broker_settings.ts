// Texts of the broker settings view, and the managed gateway's phases and errors.
import { bilingual, type Locale } from "./locale";

export const brokerSettingsText = bilingual(
  {
    eyebrow: "Broker connections",
    title: "Broker settings",
    subtitle: "Configure local connectivity here. Strategy monitoring stays in the workspace.",
    ibkrTitle: "Interactive Brokers",
    ibkrDetail: "Connect through the local IB Gateway or TWS API.",
    longbridgeTitle: "Longbridge",
    longbridgeDetail:
      "Production OAuth enables account access, order lookup, and trade execution for this run. Authorization is cleared when the app quits.",
    longbridgeConnect: "Connect Longbridge",
    forgetAuthorization: "End authorization",
    longbridgeNoSnapshot: "Connect to read the Longbridge account snapshot.",
    tradingEnabled: "Trading enabled",
    capabilityAccount: "Account access",
    capabilityOrders: "Order lookup",
    capabilityExecution: "Trade execution",
    advancedSettings: "Advanced connection settings",
    gatewaySettings: "Local Gateway / TWS",
    connected: "Connected",
    disconnected: "Disconnected",
    connect: "Connect",
    disconnect: "Disconnect",
    connecting: "Connecting...",
    host: "Host",
    port: "API port",
    clientId: "Client ID",
    account: "Optional account filter",
    accountHint: "Optional. Leave blank to use the first account returned by Gateway/TWS.",
    accountSnapshot: "Account snapshot",
    noSnapshot: "Connect to verify the Gateway/TWS account snapshot.",
  },
  {
    eyebrow: "券商连接",
    title: "券商配置",
    subtitle: "本地连接参数统一放在这里，策略监控留在工作台。",
    ibkrTitle: "Interactive Brokers",
    ibkrDetail: "通过本机 IB Gateway 或 TWS API 连接。",
    longbridgeTitle: "长桥证券",
    longbridgeDetail: "正式环境 OAuth 授权支持账户访问、订单查询与交易执行；授权仅本次运行有效，退出后需重新授权。",
    longbridgeConnect: "连接长桥",
    forgetAuthorization: "退出授权",
    longbridgeNoSnapshot: "连接后会在这里读取长桥账户快照。",
    tradingEnabled: "交易已启用",
    capabilityAccount: "账户访问",
    capabilityOrders: "订单查询",
    capabilityExecution: "交易执行",
    advancedSettings: "高级连接设置",
    gatewaySettings: "本机 Gateway / TWS",
    connected: "已连接",
    disconnected: "未连接",
    connect: "连接",
    disconnect: "断开",
    connecting: "连接中...",
    host: "主机",
    port: "API 端口",
    clientId: "客户端 ID",
    account: "账户筛选（可选）",
    accountHint: "可选。留空时使用 Gateway/TWS 返回的第一个账户。",
    accountSnapshot: "账户快照",
    noSnapshot: "连接后会在这里验证 Gateway/TWS 返回的账户。",
  },
);

// The managed gateway's phases and error codes, in both languages.
const GATEWAY_PHASES: Readonly<Record<Locale, Readonly<Record<string, string>>>> = {
  "zh-CN": {
    stopped: "已停止",
    starting: "正在启动",
    recovering: "正在恢复连接",
    ready: "已连接 · 只读",
    login_required: "正在登录",
    authentication_pending: "正在验证登录",
    second_factor_required: "请在 Gateway 完成二次验证",
    configuration_required: "正在设置只读访问",
    configuring: "正在验证只读设置",
    readonly_verified: "正在验证账户连接",
    user_action_required: "请在 Gateway 完成提示操作",
    authentication_failed: "登录失败，请停止后检查凭据",
    external_gateway_running: "检测到外部 Gateway；请直接使用上方连接按钮，本应用不会接管它",
    paper_notice_requires_confirmation: "请在 Gateway 确认模拟盘提示",
    api_unavailable: "正在等待 Gateway API",
    api_session_incomplete: "正在等待完整账户会话",
    broker_disconnected: "券商网络中断，等待恢复",
    account_mode_mismatch: "账户与所选环境不一致，连接已阻止",
    credentials_required: "请保存登录信息",
  },
  en: {
    stopped: "Stopped",
    starting: "Starting",
    recovering: "Reconnecting",
    ready: "Connected · read-only",
    login_required: "Logging in",
    authentication_pending: "Verifying the login",
    second_factor_required: "Complete the second factor in Gateway",
    configuration_required: "Setting up read-only access",
    configuring: "Verifying the read-only settings",
    readonly_verified: "Verifying the account connection",
    user_action_required: "Complete the prompt in Gateway",
    authentication_failed: "Login failed; stop, then check the credentials",
    external_gateway_running: "An external Gateway is running; use the connect button above, Desktop does not take it over",
    paper_notice_requires_confirmation: "Confirm the paper-trading notice in Gateway",
    api_unavailable: "Waiting for the Gateway API",
    api_session_incomplete: "Waiting for a complete account session",
    broker_disconnected: "The broker's network is down; waiting for it to return",
    account_mode_mismatch: "The account does not match the chosen environment; the connection is blocked",
    credentials_required: "Save the login details",
  },
};

const GATEWAY_ERRORS: Readonly<Record<Locale, Readonly<Record<string, string>>>> = {
  "zh-CN": {
    gateway_path_must_be_absolute:
      "本机托管需要 IB Gateway 的绝对路径；若使用 WSL 或其他外部 Gateway，请保持托管停止并直接连接 127.0.0.1。",
    gateway_not_installed: "所选路径没有 IB Gateway；若使用 WSL 或其他外部 Gateway，请保持托管停止并直接连接。",
    select_ib_gateway_application: "请选择本机安装的 IB Gateway 应用；外部 Gateway 不需要填写此路径。",
    external_gateway_running: "已检测到外部 Gateway。为避免重复进程，本应用不会启动本机 Gateway；请直接使用上方连接按钮。",
  },
  en: {
    gateway_path_must_be_absolute:
      "The managed gateway needs the absolute path of IB Gateway; for WSL or another external Gateway, keep it stopped and connect to 127.0.0.1 directly.",
    gateway_not_installed: "There is no IB Gateway at the chosen path; for WSL or another external Gateway, keep the managed gateway stopped and connect directly.",
    select_ib_gateway_application: "Choose the IB Gateway application installed on this computer; an external Gateway needs no path here.",
    external_gateway_running: "An external Gateway is running. To avoid a second process, Desktop does not start the local Gateway; use the connect button above.",
  },
};

export const GATEWAY_PHASE_COUNT = Object.keys(GATEWAY_PHASES["zh-CN"]).length;
export const GATEWAY_ERROR_COUNT = Object.keys(GATEWAY_ERRORS["zh-CN"]).length;

export function gatewayPhaseText(phase: string, locale: Locale = "zh-CN"): string {
  const phases = GATEWAY_PHASES[locale];
  return Object.hasOwn(phases, phase) ? phases[phase]! : locale === "en" ? `Needs checking: ${phase}` : `需要检查：${phase}`;
}

// A managed-gateway command error: a known code reads as its text, any other text unchanged.
export function gatewayErrorText(error: string, locale: Locale = "zh-CN"): string {
  const errors = GATEWAY_ERRORS[locale];
  return Object.hasOwn(errors, error) ? errors[error]! : error;
}
