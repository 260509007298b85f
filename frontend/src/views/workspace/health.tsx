// The health line of each strategy in the workspace: green only when its next run is expected to
// go, else the cause with the strategy's name, what the user can do and when the next attempt is.
import { accountHasUnresolvedBatch } from "../../automation/workspace_plan";
import { CLIENT_VERSION } from "../../config";
import { isVersionBelow } from "../../domain/gates/format";
import { refusalAdvice, strategyHealth, type HealthInput, type SignalWindow, type StrategyHealth } from "../../domain/health/health";
import { pausedBrokerAutomation, type PausedBroker } from "../../domain/health/paused_broker";
import { runningRun } from "../../domain/health/running";
import { newYorkDate, sameDate } from "../../domain/scheduler/calendar";
import { effectiveSchedule } from "../../domain/scheduler/schedule";
import { brokerLabel } from "../../domain/scheduler/tick";
import { localizeGate, storedOutcomeMessage, type Locale } from "../../i18n";
import { healthText } from "../../i18n/health";
import { shownText } from "../../i18n/stored_text";
import type { Allocation } from "../../state/local_state";
import { Icon } from "../../ui";
import { outcomeMessageBody } from "./logic";
import { stoppedOutcomeWords } from "./stopped";
import { stoppedRunText } from "../../i18n/stopped_run";
import { newYorkClockText, newYorkTimeText } from "../../ui/new_york_time";
import type { WorkspaceModel } from "./model";

// What the health of the broker's strategies is judged on: the model's own facts.
function healthInput(model: WorkspaceModel): HealthInput {
  const broker = model.broker;
  const allocations = model.allocations
    .filter((a) => a.brokerType === broker && a.enabled && a.allocationPercent > 0)
    .map((a) => effectiveSchedule(a, model.latestSignals[a.strategyId], model.now));
  const kill = model.killSwitch ?? null;
  const signals = { ...model.latestSignals, ...model.adoptedSignals };
  const running = runningRun(model.intents, model.runningIntentId);
  // The run that executes is not an earlier batch left unresolved.
  const others = running ? model.intents.filter((i) => i.id !== running.intentId) : model.intents;
  const signalWindows: Record<string, SignalWindow[]> = {};
  for (const held of [model.adoptedSignals, model.latestSignals])
    for (const [id, signal] of Object.entries(held)) (signalWindows[id] ??= []).push({ effectiveAt: signal.effectiveAt, expiresAt: signal.expiresAt });
  return {
    now: model.now,
    brokerType: broker,
    allocations,
    session: model.session,
    executableStrategyIds: new Set(model.catalog.filter((s) => s.executionAvailable).map((s) => s.strategyId)),
    brokerConnected: model.connected[broker],
    // Without a snapshot the ledger still holds the batch of the account last connected.
    accountUnresolved: accountHasUnresolvedBatch(broker, others, model.snapshot ?? (model.accountHash ? { localAccountHash: model.accountHash } : null)),
    ...(model.reconcileFailure !== undefined ? { reconcileFailure: model.reconcileFailure } : {}),
    localAccountHash: model.snapshot?.localAccountHash ?? "",
    intents: model.intents,
    adoptedStrategyIds: new Set(Object.keys(model.adoptedSignals)),
    revokedStrategyIds: new Set(
      Object.entries(signals)
        .filter(([, s]) => s.revoked || (kill?.revokedSignalIds ?? []).includes(s.signalId))
        .map(([id]) => id),
    ),
    signalIssues: model.signalIssues,
    batchIssue: model.batchIssue !== null,
    unverifiedStrategyIds: new Set(model.batchIssue?.unverified ?? []),
    killSwitch: kill,
    clientBelowMinimum: kill !== null && isVersionBelow(CLIENT_VERSION, kill.minClientVersion),
    gates: model.gates,
    quotesRecovering: model.quoteRecovery !== null,
    lastBoundaries: model.lastBoundaries,
    outcomes: model.outcomes,
    signalWindows,
    running,
  };
}

// The other broker's automated strategies, paused while this one is active.
export function pausedBroker(model: Pick<WorkspaceModel, "allocations" | "broker">): PausedBroker | null {
  return pausedBrokerAutomation(model.allocations, model.broker);
}

export function pausedBrokerSentence(paused: PausedBroker, locale: Locale): { cause: string; action: string } {
  const t = healthText[locale];
  const broker = brokerLabel(paused.broker);
  const active = brokerLabel(paused.activeBroker);
  return { cause: t.pausedBroker(broker, active, paused.names), action: t.pausedBrokerAction(broker, active) };
}

// An instant on the strategy's day reads as its clock time; another day's with its date.
function instantText(iso: string, now: number, locale: Locale): string {
  const ms = Date.parse(iso);
  if (!Number.isFinite(ms)) return "--";
  return sameDate(newYorkDate(ms), newYorkDate(now)) ? `${newYorkClockText(ms)} ET` : newYorkTimeText(ms, locale);
}

export function allocationHealth(model: WorkspaceModel, allocation: Allocation): StrategyHealth {
  const input = healthInput(model);
  const effective = input.allocations.find((a) => a.strategyId === allocation.strategyId) ?? effectiveSchedule(allocation, model.latestSignals[allocation.strategyId], model.now);
  return strategyHealth(input, effective);
}

export interface HealthSentence {
  label: string;
  cause: string;
  action: string;
  when: string;
}

// The line in words, in the page's language.
export function healthSentence(health: StrategyHealth, model: Pick<WorkspaceModel, "broker" | "locale" | "now"> & Partial<Pick<WorkspaceModel, "intents" | "snapshot">>): HealthSentence {
  const locale: Locale = model.locale;
  const t = healthText[locale];
  const broker = brokerLabel(model.broker);
  const name = health.name;
  const gate = health.gate ? localizeGate(health.gate, locale) : undefined;
  const c = t.cause;
  const a = t.action;
  let cause: string;
  let action: string;
  switch (health.cause) {
    case "broker_disconnected":
      cause = c.broker_disconnected(name, broker);
      action = a.broker_disconnected(broker);
      break;
    case "unresolved_batch": {
      const blocked = health.reconciliation;
      cause = c.unresolved_batch(name);
      action = !blocked ? a.unresolved_batch : blocked.blocked === "disconnected" ? t.reconciliation.disconnected(broker) : t.reconciliation.failed(broker, blocked.message);
      break;
    }
    case "signal_issue": {
      const issue = health.issue!;
      cause = c.signal_issue(name, issue.status !== undefined ? `${issue.message} (HTTP ${issue.status})` : issue.message);
      action = a.signal_issue;
      break;
    }
    case "signal_unverified":
      cause = c.signal_unverified(name, health.others);
      action = a.signal_unverified;
      break;
    case "waiting_for_target":
      cause = c.waiting_for_target(name, health.others);
      action = a.waiting_for_target(health.others);
      break;
    case "quote_problem":
      cause = c.quote_problem(name, gate ? gate.detail : t.label.warn);
      action = a.quote_problem;
      break;
    case "gate":
      cause = c.gate(name, gate!.label, gate!.detail);
      action = a.gate;
      break;
    case "refused": {
      const outcome = health.outcome!;
      // The outcome's own words without its leading "Not executed": the line already says so.
      cause = c.refused(name, outcomeMessageBody(storedOutcomeMessage({ gateIds: outcome.gateIds, message: shownText(outcome, locale) })));
      action = refusalActionText(outcome, broker, locale);
      break;
    }
    case "running": {
      const run = health.run!;
      cause = c.running(name, t.runProgress(run.orders, run.sent, run.filled));
      action = a.running;
      break;
    }
    case "stopped": {
      // What it filled and what the account holds now; the next run rebalances the rest.
      const outcome = health.outcome!;
      const s = stoppedRunText[locale];
      const words = stoppedOutcomeWords(outcome, { intents: model.intents ?? [], snapshot: model.snapshot ?? null, locale });
      const at = instantText(outcome.boundaryIds[0]?.slice(outcome.boundaryIds[0].lastIndexOf("@") + 1) ?? "", model.now, locale);
      const filled = words?.filled ?? outcomeMessageBody(shownText(outcome, locale));
      cause = s.cause(name, at, words?.holds ? `${filled}${locale === "en" ? ". " : "。"}${words.holds}` : filled);
      action = s.mends(newYorkTimeText(health.nextAttemptAt, locale));
      break;
    }
    case "signal_expires": {
      const now = model.now;
      const at = instantText(attemptInstant(health), now, locale);
      cause = c.signal_expires(name, at, instantText(health.expiresAt!, now, locale), Date.parse(health.expiresAt!) <= now);
      action = a.signal_expires(at);
      break;
    }
    default:
      cause = c[health.cause](name);
      action = a[health.cause];
  }
  const label = health.cause === "running" ? t.runningLabel : health.cause === "stopped" ? stoppedRunText[locale].label : t.label[health.tone];
  return { label, cause, action, when: attemptText(health, locale) };
}

// The instant the next attempt is for: while retrying, the instant being tried.
export function attemptInstant(health: StrategyHealth): string {
  return health.retrying ? (health.triedAt ?? health.nextAttemptAt) : health.nextAttemptAt;
}

// When the next attempt is, in words: the same instant wherever it is shown.
export function attemptText(health: StrategyHealth, locale: Locale): string {
  const t = healthText[locale];
  const time = newYorkTimeText(health.nextAttemptAt, locale);
  if (health.cause === "paused") return t.afterResume;
  if (health.tone === "good") return health.retrying ? t.runningNow(time) : t.nextRun(time);
  return health.retrying ? t.retryUntil(time) : t.nextAttempt(time);
}

// What clears a refused run's cause, where the user can; else that the next attempt tries again.
function refusalActionText(outcome: NonNullable<StrategyHealth["outcome"]>, broker: string, locale: Locale): string {
  const t = healthText[locale];
  const advice = refusalAdvice(outcome);
  if (!advice) return t.action.refused;
  switch (advice.kind) {
    case "broker":
      return t.refusal.broker(broker);
    case "others_without_target":
      return t.refusal.others_without_target(advice.others);
    case "no_signal_access":
    case "unresolved_batch":
      return t.action[advice.kind];
    default:
      return t.refusal[advice.kind];
  }
}

export function HealthLine(props: { health: StrategyHealth; model: WorkspaceModel; mask?: (text: string) => string }) {
  const { health } = props;
  const text = healthSentence(health, props.model);
  const mask = props.mask ?? ((s: string) => s);
  const paused = pausedBroker(props.model);
  const pausedText = paused ? pausedBrokerSentence(paused, props.model.locale) : null;
  return (
    <div class={`health-line health-${health.tone}`} data-health={health.tone} data-cause={health.cause} data-running={health.run ? `${health.run.sent}/${health.run.orders}` : undefined} data-next-attempt={health.nextAttemptAt} role="status">
      <Icon name={health.tone === "good" ? "check" : "alert"} size={14} />
      <div class="health-text">
        <p class="health-head">
          <strong>{text.label}</strong>
          <span class="health-when">{text.when}</span>
        </p>
        <p class="health-cause">{mask(text.cause)}</p>
        {health.tone !== "good" && <p class="health-action">{text.action}</p>}
        {pausedText && (
          <p class="health-paused-broker" data-paused-broker={paused!.broker}>
            {healthText[props.model.locale].causeThenAction(pausedText.cause, pausedText.action)}
          </p>
        )}
      </div>
    </div>
  );
}

// The broker's strategies whose next run will not go or is at risk, each as one line of words,
// and the other broker's, which do not run while this one is active.
export function heldRunLines(model: WorkspaceModel): string[] {
  const input = healthInput(model);
  const lines = input.allocations
    .map((allocation) => strategyHealth(input, allocation))
    // A run that stopped part-way does not hold the next one back: that run rebalances the rest.
    .filter((health) => health.tone !== "good" && health.cause !== "paused" && health.cause !== "manual" && health.cause !== "stopped")
    .map((health) => {
      const text = healthSentence(health, model);
      return `${healthText[model.locale].causeThenAction(text.cause, text.action)} ${text.when}`;
    });
  const paused = pausedBroker(model);
  if (paused) {
    const text = pausedBrokerSentence(paused, model.locale);
    lines.push(healthText[model.locale].causeThenAction(text.cause, text.action));
  }
  return lines;
}
