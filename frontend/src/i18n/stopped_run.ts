// The texts of a run that sent orders and stopped part-way: what it filled, what the account holds
// now against its targets, and the next run that rebalances the rest. The same words in the
// decision box, the strategy's line, the tray and the history.
import type { Locale } from "./locale";

export interface StoppedRunTexts {
  // The line's label, the card's status and the history's status word.
  label: string;
  filled(filled: number, orders: number, fills: readonly string[]): string;
  fill(side: string, quantity: string, symbol: string): string;
  holding(symbol: string, held: string, target: string): string;
  cash(percent: string): string;
  holds(items: readonly string[]): string;
  // The strategy's line: {at} the stopped run's instant.
  cause(name: string, at: string, filled: string): string;
  mends(next: string): string;
  historyStatus(filled: number, orders: number): string;
  historyDetail(filled: string): string;
  tray(names: readonly string[], filled: number, orders: number, next: string): string;
}

const en: StoppedRunTexts = {
  label: "Last run stopped part-way",
  filled: (filled, orders, fills) => `${filled} of ${orders} order${orders === 1 ? "" : "s"} filled` + (fills.length > 0 ? ` (${fills.join(", ")})` : ""),
  fill: (side, quantity, symbol) => `${side === "buy" ? "bought" : "sold"} ${quantity} ${symbol}`,
  holding: (symbol, held, target) => `${symbol} ${held} (target ${target})`,
  cash: (percent) => `cash ${percent}`,
  holds: (items) => `The account now holds ${items.join(" · ")}`,
  cause: (name, at, filled) => `${name}'s run at ${at} stopped part-way: ${filled}`,
  mends: (next) => `The next run, ${next}, plans again from what the account holds and rebalances the rest.`,
  historyStatus: (filled, orders) => `stopped part-way · ${filled}/${orders} filled`,
  historyDetail: (filled) => `Stopped part-way: ${filled}; the later orders were never sent.`,
  tray: (names, filled, orders, next) => `Stopped part-way · ${names.join(", ")} · ${filled}/${orders} filled · Next ${next} ET`,
};

const zh: StoppedRunTexts = {
  label: "上次运行中途停止",
  filled: (filled, orders, fills) => `${orders} 笔订单中已成交 ${filled} 笔` + (fills.length > 0 ? `（${fills.join("，")}）` : ""),
  fill: (side, quantity, symbol) => `${side === "buy" ? "买入" : "卖出"} ${quantity} 股 ${symbol}`,
  holding: (symbol, held, target) => `${symbol} ${held} 股（目标 ${target}）`,
  cash: (percent) => `现金 ${percent}`,
  holds: (items) => `账户现持有 ${items.join(" · ")}`,
  cause: (name, at, filled) => `${name} ${at} 的运行中途停止：${filled}`,
  mends: (next) => `下次运行（${next}）会按账户现有持仓重新计算，补齐其余调仓。`,
  historyStatus: (filled, orders) => `中途停止 · 已成交 ${filled}/${orders}`,
  historyDetail: (filled) => `中途停止：${filled}；后续订单从未发送。`,
  tray: (names, filled, orders, next) => `中途停止 · ${names.join("、")} · 已成交 ${filled}/${orders} · 下次 ${next} ET`,
};

export const stoppedRunText: Readonly<Record<Locale, StoppedRunTexts>> = { en, "zh-CN": zh };
