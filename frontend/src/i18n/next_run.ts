// The workspace's panel of the next run: when it is and what it is estimated to trade.
import type { Locale } from "./locale";

export interface NextRunTexts {
  title: string;
  at(time: string, duration: string): string;
  retrying(time: string): string;
  fromSignal: string;
  noneScheduled: string;
  order(side: "buy" | "sell", quantity: string, symbol: string): string;
  willNotGo(cause: string): string;
  // Its cause may still clear by the instant (a signal the run fetches itself).
  mayNotGo(cause: string): string;
  refreshing: string;
  // No signal the page knows will be in force at the run: nothing is estimated.
  noSignalInForce: string;
}

const en: NextRunTexts = {
  title: "Next run",
  at: (time, duration) => `${time} · in ${duration}`,
  retrying: (time) => `Now · retried until ${time}`,
  fromSignal: "Estimated from the latest verified signals and the account as last read; sized again at the run.",
  noneScheduled: "No automatic run is scheduled: every strategy is paused or has automation off.",
  order: (side, quantity, symbol) => `${side === "buy" ? "Buy" : "Sell"} ${quantity} ${symbol}`,
  willNotGo: (cause) => `As things stand it will not go: ${cause}`,
  mayNotGo: (cause) => `It may not go: ${cause}`,
  refreshing: "Refreshing signals…",
  noSignalInForce: "No estimated orders: no known signal will be in force at the run",
};

const zh: NextRunTexts = {
  title: "下次运行",
  at: (time, duration) => `${time} · 还有 ${duration}`,
  retrying: (time) => `当前窗口 · 将自动重试至 ${time}`,
  fromSignal: "按最新已验签信号和最近读取的账户估算；运行时会重新计算。",
  noneScheduled: "没有已安排的自动运行：所有策略均已暂停或未开启自动执行。",
  order: (side, quantity, symbol) => `${side === "buy" ? "买入" : "卖出"} ${quantity} ${symbol}`,
  willNotGo: (cause) => `按当前状态不会执行：${cause}`,
  mayNotGo: (cause) => `可能不会执行：${cause}`,
  refreshing: "正在刷新信号…",
  noSignalInForce: "无预计订单：运行时没有已知的有效信号",
};

export const nextRunText: Readonly<Record<Locale, NextRunTexts>> = { en, "zh-CN": zh };
