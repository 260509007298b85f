// Small word tables: order sides, intent statuses, access sources and the market.
import { bilingual } from "./locale";

export const sideText = bilingual({ buy: "buy", sell: "sell", hold: "hold" }, { buy: "买入", sell: "卖出", hold: "持有" });

export const intentStatusText = bilingual(
  {
    planned: "planned",
    risk_checked: "risk checked",
    submitted: "submitted",
    partially_filled: "partially filled",
    filled: "filled",
    cancel_requested: "cancel requested",
    cancelled: "cancelled",
    failed: "failed",
    skipped: "skipped",
    expired: "expired",
    reconciled: "reconciled",
  },
  {
    planned: "已计划",
    risk_checked: "已风控",
    submitted: "已提交",
    partially_filled: "部分成交",
    filled: "已成交",
    cancel_requested: "撤单请求",
    cancelled: "已撤单",
    failed: "失败",
    skipped: "已跳过",
    expired: "已过期",
    reconciled: "状态已恢复",
  },
);

export const accessSourceText = bilingual(
  { platform_membership: "platform membership", strategy_access: "strategy access", public_research: "public research" },
  { platform_membership: "平台会员", strategy_access: "策略权限", public_research: "公开研究" },
);

export const marketText = bilingual({ US: "US" }, { US: "美股" });
