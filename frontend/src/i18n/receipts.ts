// The core's receipt messages in the page's languages: the core writes a receipt's message in
// English (its list is receipt_texts.json, written from the core), and the page shows it through
// this table. A message the table does not hold (a broker's own words) reads as it came.
import type { Locale } from "./locale";

// The Chinese of each core text, keyed by the core's text; "{symbol}" stands for a symbol.
const ZH: Readonly<Record<string, string>> = {
  "Paper rebalance completed": "模拟账户调仓已完成",
  "Live rebalance completed": "实盘账户调仓已完成",
  "A sell child did not fill completely; no buy orders were submitted": "卖出子单未完全成交；未提交任何买入订单",
  "A buy child did not fill completely; remaining buy orders were stopped": "买入子单未完全成交；其余买入订单已停止",
  "A sell target reversed direction after broker positions changed": "券商持仓变化后，卖出目标方向反转",
  "A buy target reversed direction after broker positions changed": "券商持仓变化后，买入目标方向反转",
  "Sell fills completed, but refreshed broker cash is insufficient for the buy phase": "卖出已成交，但刷新后的券商现金不足以完成买入",
  "Refreshed broker cash is insufficient for the next buy child": "刷新后的券商现金不足以提交下一笔买入子单",
  "Broker positions do not match the frozen execution targets": "券商持仓与冻结的执行目标不一致",
  "Managed Gateway is read-only; order submission is disabled": "托管 Gateway 为只读模式，已禁止提交订单",
  "{symbol} positions did not show the filled child in time; no later child was submitted": "{symbol} 持仓未及时显示已成交的子单；后续子单未提交",
  "Live Longbridge rebalance completed": "Longbridge 实盘调仓已完成",
  "A Longbridge target reversed direction after broker positions changed": "Longbridge 持仓变化后，目标方向反转",
  "Longbridge positions do not match the frozen execution targets": "Longbridge 持仓与冻结的执行目标不一致",
  "A Longbridge sell child did not fill completely; no buy orders were submitted": "Longbridge 卖出子单未完全成交；未提交任何买入订单",
  "A Longbridge buy child did not fill completely; remaining buy orders were stopped": "Longbridge 买入子单未完全成交；其余买入订单已停止",
  "Longbridge position for {symbol} did not reflect the filled order; remaining orders were stopped": "Longbridge {symbol} 持仓未反映已成交订单；其余订单已停止",
  "Execution authorization belongs to another broker account": "执行授权属于另一个券商账户",
};

export const RECEIPT_TEXTS_ZH = ZH;

const SYMBOL = "{symbol}";
const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

// Each entry as a whole-text pattern whose "{symbol}" takes a run of non-space characters.
const PATTERNS = Object.entries(ZH).map(([en, zh]) => ({
  pattern: new RegExp(`^${en.split(SYMBOL).map(escape).join("(\\S+)")}$`),
  zh,
}));

// The core's receipt message in `locale`; a message the table does not hold is returned as it is.
export function receiptText(message: string, locale: Locale): string {
  if (locale === "en") return message;
  for (const { pattern, zh } of PATTERNS) {
    const match = pattern.exec(message);
    if (match) return match[1] === undefined ? zh : zh.replace(SYMBOL, match[1]);
  }
  return message;
}
