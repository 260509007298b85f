// The texts of the scheduler's own refusals and of a due group whose signals could not be
// refreshed: keyed functions of their facts, the same keys in both languages. Strategies are
// named by their names; the scheduler passes the id only where it knows no name.
import type { Locale } from "./locale";

export interface SchedulerTexts {
  missed: string;
  unavailable(names: readonly string[]): string;
  unresolved: string;
  disconnected(broker: string): string;
  preparing: string;
  unfinished: string;
  mismatch: string;
  unreadable(name: string, time: string): string;
  signalTimedOut(names: readonly string[]): string;
  signalUnreachable(names: readonly string[]): string;
  signalRefreshFailed(names: readonly string[], reasons: readonly string[]): string;
  signalReverificationFailed(names: readonly string[], reasons: readonly string[]): string;
}

const en: SchedulerTexts = {
  missed: "Not executed: the automatic execution window was missed and no backfill will be submitted",
  unavailable: (names) => `Not executed: strategies are currently unavailable (${names.join(", ")})`,
  unresolved: "Not executed: a previous broker execution still requires reconciliation",
  disconnected: (broker) => `Not executed: ${broker} is not connected`,
  preparing: "Refreshing signals, verifying signatures, and checking the broker account",
  unfinished: "Not executed: the run ended before any order was submitted",
  mismatch: "Not executed: the execution plan does not match the enabled strategies",
  unreadable: (name, time) => `Not executed: the execution time of ${name} cannot be read (${time}); other strategies are scheduled as usual`,
  signalTimedOut: (names) =>
    `Not executed: the strategy signal service timed out (${names.join(", ")}). Cached signals were not used; the app will retry within the five-minute window.`,
  signalUnreachable: (names) =>
    `Not executed: the strategy signal service is unreachable (${names.join(", ")}). Cached signals were not used; the app will retry within the five-minute window.`,
  signalRefreshFailed: (names, reasons) => `Not executed: due strategy signal refresh failed (${names.join(", ")})` + (reasons.length > 0 ? `: ${reasons.join("; ")}` : ""),
  signalReverificationFailed: (names, reasons) =>
    `Not executed: adopted strategy signal reverification failed (${names.join(", ")})` + (reasons.length > 0 ? `: ${reasons.join("; ")}` : ""),
};

const zh: SchedulerTexts = {
  missed: "未执行：已错过本次自动执行窗口，系统不会补单",
  unavailable: (names) => `未执行：策略当前不可执行（${names.join("、")}）`,
  unresolved: "未执行：账户仍有上一笔券商执行待核对",
  disconnected: (broker) => `未执行：${broker} 未连接`,
  preparing: "正在刷新信号、验签并核对券商账户",
  unfinished: "未执行：本次运行在提交任何订单前已结束",
  mismatch: "未执行：执行计划与启用策略不一致",
  unreadable: (name, time) => `未执行：策略 ${name} 的执行时间无法读取（${time}）；其他策略照常调度`,
  signalTimedOut: (names) => `未执行：策略信号服务请求超时（${names.join("、")}）。未使用缓存信号下单；系统会在本次 5 分钟窗口内自动重试`,
  signalUnreachable: (names) => `未执行：无法连接策略信号服务（${names.join("、")}）。未使用缓存信号下单；系统会在本次 5 分钟窗口内自动重试`,
  signalRefreshFailed: (names, reasons) => `未执行：到点策略信号刷新失败（${names.join("、")}）` + (reasons.length > 0 ? `：${reasons.join("；")}` : ""),
  signalReverificationFailed: (names, reasons) => `未执行：已采用策略重新验签失败（${names.join("、")}）` + (reasons.length > 0 ? `：${reasons.join("；")}` : ""),
};

export const schedulerText: Readonly<Record<Locale, SchedulerTexts>> = { en, "zh-CN": zh };
