// The one line the menu-bar tray shows while the window is closed.
import type { BrokerType } from "../domain/broker";
import { NEW_YORK_TIME_ZONE } from "../domain/scheduler/calendar";
import { RUN_DEFAULT_TIME, nextBoundary, takesPartInAutomation } from "../domain/scheduler/schedule";
import { brokerLabel } from "../domain/scheduler/tick";
import type { ExecutionSession, ScheduledAllocation } from "../domain/scheduler/inputs";
import type { Locale } from "../i18n/locale";
import { text } from "./run_results";

export interface BackgroundInput {
  locale: Locale;
  brokerType: BrokerType;
  signedIn: boolean;
  brokerConnected: boolean;
  // The broker's enabled allocations with their effective schedule.
  allocations: readonly ScheduledAllocation[];
  now: number; // device time plus the service clock offset
}

function nyTime(ms: number, locale: Locale): string {
  return new Intl.DateTimeFormat(locale === "zh-CN" ? "zh-CN" : "en-US", {
    timeZone: NEW_YORK_TIME_ZONE,
    month: "numeric",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  }).format(ms);
}

export function backgroundStatusLine(input: BackgroundInput): string {
  const { locale } = input;
  const running = input.allocations.filter((a) => (a.brokerType ?? "ibkr") === input.brokerType && a.enabled && takesPartInAutomation(a));
  if (running.length === 0) return text(locale, "自动执行已暂停", "Automatic execution is paused");
  // The scheduler needs a user: after the session ended nothing runs until someone signs in.
  if (!input.signedIn) return text(locale, "自动执行已暂停：未登录", "Automatic execution paused: nobody is signed in");
  if (!input.brokerConnected) {
    const broker = brokerLabel(input.brokerType);
    return text(locale, `自动执行暂停：${broker} 未连接`, `Automatic execution paused: ${broker} disconnected`);
  }
  let earliest = Infinity;
  for (const allocation of running) {
    const session: ExecutionSession = allocation.executionSession ?? "regular";
    const next = nextBoundary(allocation.scheduledTime ?? RUN_DEFAULT_TIME, input.now, session);
    earliest = Math.min(earliest, Date.parse(next.scheduledAt));
  }
  if (!Number.isFinite(earliest)) return text(locale, "自动执行已暂停", "Automatic execution is paused");
  const time = nyTime(earliest, locale);
  return text(locale, `后台运行中 · 下次 ${time} ET`, `Running in background · Next ${time} ET`);
}
