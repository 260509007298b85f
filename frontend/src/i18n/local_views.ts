// Texts of the local risk, support and diagnostics views, the catalog's value words and the
// simulated portfolio's application.
import { type TextArg, bilingual } from "./locale";

export const riskViewText = bilingual(
  {
    title: "Local risk limits",
    restoreAllocation: "Set strategy cap to 100%",
    note: "Changes are saved locally and applied to the next preflight. Ordinary rebalances below the minimum are skipped; liquidations to a zero target remain allowed.",
    ready: "Ready to execute",
    readyDetail: "There are no blocking checks to resolve.",
    passed: (count: TextArg) => (Number(count) === 1 ? "1 check passed" : `${count} checks passed`),
    automatic: (count: TextArg) => (Number(count) === 1 ? "1 check runs automatically before execution" : `${count} checks run automatically before execution`),
    supportTitle: "Need technical diagnostics?",
    supportDetail: "Raw events, intent IDs, and exports are under Support.",
    openSupport: "Open support",
  },
  {
    title: "本地风控参数",
    restoreAllocation: "单策略上限设为 100%",
    note: "参数修改后立即保存在本机，并用于下一次执行前检查。低于最小调仓金额的普通买卖不会提交；目标降为零的清仓不受此限制。",
    ready: "可以执行",
    readyDetail: "当前没有需要处理的阻断项。",
    passed: (count) => `${count} 项检查已通过`,
    automatic: (count) => `${count} 项将在执行前自动复核`,
    supportTitle: "仍需技术排查？",
    supportDetail: "原始事件、执行 ID 和诊断导出已移到支持页面。",
    openSupport: "打开支持与诊断",
  },
);

export const diagnosticsText = bilingual(
  {
    title: "Support and diagnostics",
    levels: { all: "All", error: "Error", warn: "Warn", info: "Info" },
    search: "Search events",
    note: (shown: TextArg, total?: TextArg) => `Grouped by day. Showing the latest ${shown} matching events; exports include all ${total}.`,
    noMatches: "No matching events",
    exportReport: "Export report",
  },
  {
    title: "支持与诊断",
    levels: { all: "全部", error: "错误", warn: "警告", info: "信息" },
    search: "搜索记录",
    note: (shown, total) => `按日期分组，界面显示最近 ${shown} 条匹配记录；导出报告包含全部 ${total} 条。`,
    noMatches: "没有匹配的记录",
    exportReport: "导出诊断报告",
  },
);

// The service's words for a catalog strategy, and the environment badge. Each table holds every
// value the service sends; a value none of them holds is shown as it came.
export const catalogWords = bilingual(
  {
    markets: { US_ETF: "US ETF", CN_ETF: "China ETF" },
    access: { public: "Public", member: "Member" },
    environment: { paper: "Paper", live: "Live" },
    riskLevels: { low: "Low", medium: "Medium", high: "High" },
    difficulties: { beginner: "Beginner", easy: "Beginner", intermediate: "Intermediate", medium: "Intermediate", advanced: "Advanced", hard: "Advanced" },
    statuses: { published: "Published", live: "Live", stale: "Update pending", disabled: "Disabled" },
  },
  {
    markets: { US_ETF: "美股 ETF", CN_ETF: "A 股 ETF" },
    access: { public: "公开", member: "会员" },
    environment: { paper: "模拟盘", live: "实盘" },
    riskLevels: { low: "低", medium: "中", high: "高" },
    difficulties: { beginner: "入门", easy: "入门", intermediate: "中等", medium: "中等", advanced: "进阶", hard: "进阶" },
    statuses: { published: "已发布", live: "运行中", stale: "待更新", disabled: "已停用" },
  },
);

export const portfolioApplyText = bilingual(
  {
    pendingTitle: "Portfolio saved, waiting for broker connection",
    pendingDetail: (broker: TextArg, count?: TextArg) =>
      `After ${broker} connects and loads the account, ${count} strategies will apply automatically and the workspace will reopen.`,
    chooseTitle: "Choose a broker for this portfolio",
    chooseSubtitle: "Multiple connected brokers were found",
    chooseDetail: "Only the selected broker workspace is replaced. The other broker is unchanged, automation stays off, and no order is submitted.",
    accountReady: "Account ready · apply now",
    accountLoading: "Account loading · apply when ready",
    cancel: "Cancel",
    notSignedIn: "Simulated portfolio not applied: sign in to Ventorel first",
    busy: "Portfolio execution is busy; workspace strategies were not replaced",
    savedPending: (broker: TextArg) => `Portfolio saved for application after ${broker} connects and loads its account`,
    failed: (error: TextArg) => `Unable to apply simulated portfolio: ${error}`,
    applied: (broker: TextArg) =>
      `Applied the simulated portfolio to the ${broker} workspace; automation remains off and no broker order was submitted`,
    cashReturn: "0% return",
  },
  {
    pendingTitle: "组合已保存，等待券商连接",
    pendingDetail: (broker, count) => `完成 ${broker} 连接并读取账户后，将自动应用 ${count} 个策略并返回工作台。`,
    chooseTitle: "选择应用组合的券商",
    chooseSubtitle: "检测到多个已连接券商",
    chooseDetail: "只替换所选券商工作台里的策略；另一个券商不受影响，自动执行保持关闭，也不会立即提交订单。",
    accountReady: "账户已就绪，立即应用",
    accountLoading: "账户读取中，就绪后自动应用",
    cancel: "取消",
    notSignedIn: "未应用模拟组合：请先完成 Ventorel 账号登录",
    busy: "组合执行处理中，暂不能替换工作台策略",
    savedPending: (broker) => `已保存待应用组合；${broker} 连接并读取账户后将自动应用`,
    failed: (error) => `无法应用模拟组合：${error}`,
    applied: (broker) => `已将模拟组合应用到 ${broker} 工作台；自动执行保持关闭，未提交券商订单`,
    cashReturn: "0% 收益",
  },
);

// The managed-gateway panel is in Chinese in both languages, except what the two texts below
// say: where the credentials are kept, and a machine without the managed gateway.
export const gatewayPanelText = bilingual(
  {
    title: "Desktop-managed local IB Gateway (read-only)",
    externalLead: "External Gateway: ",
    externalDetail:
      "If IB Gateway is managed by WSL, a server service or another program, keep this stopped, set 127.0.0.1 and its port, then choose “Connect”. Desktop never starts, stops or injects credentials into an external Gateway.",
    credentialsNote:
      "Reconnects after unexpected disconnects. Keeps running in the background after the window closes; it does not start again once you stop it or quit the app. Login details are stored encrypted on this computer, with the key in the desktop keyring when one answers and otherwise in a private key file only your user can read. Set this up on each computer separately.",
    unavailable:
      "Managed IB Gateway is not available on this computer. Use the connection settings below to connect to a Gateway or TWS you run yourself.",
    mode: "Trading environment",
    modePaper: "Paper · 4002",
    modeLive: "Live read-only · 4001",
    path: "IB Gateway application path",
    pathPlaceholder: "Choose the installed IB Gateway path",
    username: "Username",
    usernameSaved: "Saved; leave empty to keep it",
    usernamePlaceholder: "IBKR username",
    password: "Password",
    totp: "Authenticator key (optional)",
    paperNotice: "I have read the paper-trading notice; confirm it automatically from now on",
    accountSuffix: (suffix: TextArg) => ` · account ending ${suffix}`,
    busy: "Working…",
    stop: "Stop managing",
    saveAndStart: "Save and start",
    download: "Download IB Gateway",
    hint: "The managed gateway is for viewing the account and submits no orders; use either it or an external WSL or server Gateway. Without a local Gateway installed, leave the path empty.",
  },
  {
    title: "本应用自动管理本机 IB Gateway（只读）",
    externalLead: "外部 Gateway：",
    externalDetail:
      "如果 IB Gateway 由 WSL、服务器服务或其他程序管理，请保持这里停止，配置 127.0.0.1 与对应端口后直接点击“连接”。本应用不会启动、停止外部 Gateway，也不会向其注入凭据。",
    credentialsNote:
      "异常断开后恢复连接。关闭窗口后继续在后台运行；主动停止或退出应用后不再启动。登录信息加密保存在本机，密钥存放在桌面钥匙环中；钥匙环无响应时存放在仅限本机用户访问的私有密钥文件中。每台电脑需单独设置。",
    unavailable: "这台电脑上无法使用本机托管 IB Gateway。请使用下方连接设置，直接连接你自行运行的 Gateway 或 TWS。",
    mode: "交易环境",
    modePaper: "模拟盘 · 4002",
    modeLive: "实盘只读 · 4001",
    path: "IB Gateway 应用路径",
    pathPlaceholder: "选择已安装的 IB Gateway 路径",
    username: "登录名",
    usernameSaved: "已保存，留空继续使用",
    usernamePlaceholder: "IBKR 登录名",
    password: "密码",
    totp: "验证器密钥（可选）",
    paperNotice: "我已阅读模拟盘提示，允许以后自动确认该提示",
    accountSuffix: (suffix) => ` · 账户尾号 ${suffix}`,
    busy: "处理中…",
    stop: "停止自动管理",
    saveAndStart: "保存并启动",
    download: "下载 IB Gateway",
    hint: "本机托管仅用于账户查看，不提交订单；它与外部 WSL/服务器 Gateway 二选一。未安装本机 Gateway 时无需填写路径。",
  },
);

// The simulation's states the simulation table does not hold.
export const simulationStateText = bilingual(
  {
    shortHistory: (names: TextArg) => `Not enough history: ${names} has fewer than two published data points, so no common period can be simulated.`,
    cagrLabel: "CAGR",
  },
  {
    shortHistory: (names) => `历史数据不足：${names} 已发布的数据点少于两个，无法模拟共同区间。`,
    cagrLabel: "年化",
  },
);
