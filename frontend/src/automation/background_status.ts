// The one line the menu-bar tray shows while the window is closed.
import type { BrokerType } from "../domain/broker";
import { newYorkDateTimeText } from "../domain/scheduler/calendar";
import { RUN_DEFAULT_TIME, nextBoundary, takesPartInAutomation } from "../domain/scheduler/schedule";
import { brokerLabel } from "../domain/scheduler/tick";
import type { ExecutionSession, ScheduledAllocation } from "../domain/scheduler/inputs";
import type { RunProgress } from "../domain/health/health";
import type { PausedBroker } from "../domain/health/paused_broker";
import { healthText } from "../i18n/health";
import type { Locale } from "../i18n/locale";
import { runText } from "../i18n/runs";
import { stoppedRunText } from "../i18n/stopped_run";

export interface BackgroundInput {
  locale: Locale;
  brokerType: BrokerType;
  signedIn: boolean;
  brokerConnected: boolean;
  // The broker's enabled allocations with their effective schedule.
  allocations: readonly ScheduledAllocation[];
  now: number; // device time plus the service clock offset
  // The run that executes now: its strategies by name and its orders so far.
  running?: { names: readonly string[]; progress: RunProgress } | null;
  // The other broker's automated strategies, which wait while this broker is active.
  pausedBroker?: PausedBroker | null;
  // The latest instant's run stopped part-way: its strategies by name and what it filled.
  stopped?: { names: readonly string[]; filled: number; orders: number } | null;
}

export function backgroundStatusLine(input: BackgroundInput): string {
  return backgroundStatus(input).line;
}

// The line and the instant it holds until with the same input: the next run it names passes then.
// The other broker's waiting strategies are named after it.
export function backgroundStatus(input: BackgroundInput): { line: string; until: number } {
  const own = activeBrokerStatus(input);
  const paused = input.pausedBroker;
  if (!paused) return own;
  const h = healthText[input.locale];
  const sentence = h.pausedBroker(brokerLabel(paused.broker), brokerLabel(paused.activeBroker), paused.names);
  // Nothing of its own runs: the line is the other broker's wait alone.
  return { line: own.line === runText[input.locale].trayPaused ? sentence : `${own.line} · ${sentence}`, until: own.until };
}

function activeBrokerStatus(input: BackgroundInput): { line: string; until: number } {
  const { locale } = input;
  const t = runText[locale];
  if (input.running) return { line: t.trayRunning(input.running.names, healthText[locale].runProgress(input.running.progress.orders, input.running.progress.sent, input.running.progress.filled)), until: Infinity };
  const running = input.allocations.filter((a) => (a.brokerType ?? "ibkr") === input.brokerType && a.enabled && takesPartInAutomation(a));
  if (running.length === 0) return { line: t.trayPaused, until: Infinity };
  // The scheduler needs a user: after the session ended nothing runs until someone signs in.
  if (!input.signedIn) return { line: t.trayNobodySignedIn, until: Infinity };
  if (!input.brokerConnected) return { line: t.trayDisconnected(brokerLabel(input.brokerType)), until: Infinity };
  let earliest = Infinity;
  for (const allocation of running) {
    const session: ExecutionSession = allocation.executionSession ?? "regular";
    const next = nextBoundary(allocation.scheduledTime ?? RUN_DEFAULT_TIME, input.now, session);
    earliest = Math.min(earliest, Date.parse(next.scheduledAt));
  }
  if (!Number.isFinite(earliest)) return { line: t.trayPaused, until: Infinity };
  const stopped = input.stopped;
  if (stopped) return { line: stoppedRunText[locale].tray(stopped.names, stopped.filled, stopped.orders, newYorkDateTimeText(earliest, locale)), until: earliest };
  return { line: t.trayNext(newYorkDateTimeText(earliest, locale)), until: earliest };
}
