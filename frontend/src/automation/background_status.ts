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

// The tray cuts a long line: its own words stay within this many characters.
export const TRAY_LINE_MAX = 72;
const TRAY_NAME_MAX = 20;

function shortened(text: string, max: number): string {
  const chars = [...text];
  return chars.length <= max ? text : `${chars.slice(0, max - 1).join("")}…`;
}

// The run's strategies as the tray names them: the first, and how many more.
function trayNames(names: readonly string[]): string[] {
  if (names.length === 0) return [];
  const first = shortened(names[0]!, TRAY_NAME_MAX);
  return [names.length > 1 ? `${first} +${names.length - 1}` : first];
}

export function backgroundStatusLine(input: BackgroundInput): string {
  return backgroundStatus(input).line;
}

// The line and the instant it holds until with the same input: the next run it names passes then.
// The other broker's waiting strategies are named after it.
export function backgroundStatus(input: BackgroundInput): { line: string; until: number } {
  const own = activeBrokerStatus(input);
  const paused = input.pausedBroker;
  if (!paused) return { line: shortened(own.line, TRAY_LINE_MAX), until: own.until };
  const t = runText[input.locale];
  const [broker, active] = [brokerLabel(paused.broker), brokerLabel(paused.activeBroker)];
  const wait = t.trayOtherBrokerPaused(broker, active);
  // Nothing of its own runs: the line is the other broker's wait alone, with whom it holds back;
  // else the next run, short, and the wait.
  const line =
    own.line === t.trayPaused ? t.trayOtherBrokerNamed(broker, active, trayNames(paused.names)) : own.next !== undefined ? `${t.trayNextShort(own.next)} · ${wait}` : `${own.line} · ${wait}`;
  return { line: shortened(line, TRAY_LINE_MAX), until: own.until };
}

function activeBrokerStatus(input: BackgroundInput): { line: string; until: number; next?: string } {
  const { locale } = input;
  const t = runText[locale];
  if (input.running) return { line: t.trayRunning(trayNames(input.running.names), healthText[locale].runProgress(input.running.progress.orders, input.running.progress.sent, input.running.progress.filled)), until: Infinity };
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
  const next = newYorkDateTimeText(earliest, locale);
  const stopped = input.stopped;
  if (stopped) return { line: stoppedRunText[locale].tray(stopped.names, stopped.filled, stopped.orders, next), until: earliest, next };
  return { line: t.trayNext(next), until: earliest, next };
}
