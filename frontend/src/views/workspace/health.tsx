// The health line of each strategy in the workspace: green only when its next run is expected to
// go, else the cause with the strategy's name, what the user can do and when the next attempt is.
import { accountHasUnresolvedBatch } from "../../automation/workspace_plan";
import { CLIENT_VERSION } from "../../config";
import { isVersionBelow } from "../../domain/gates/format";
import { strategyHealth, type HealthInput, type StrategyHealth } from "../../domain/health/health";
import { effectiveSchedule } from "../../domain/scheduler/schedule";
import { brokerLabel } from "../../domain/scheduler/tick";
import { localizeGate, storedOutcomeMessage, type Locale } from "../../i18n";
import { healthText } from "../../i18n/health";
import { shownText } from "../../i18n/stored_text";
import type { Allocation } from "../../state/local_state";
import { Icon } from "../../ui";
import { newYorkTimeText } from "./logic";
import type { WorkspaceModel } from "./model";

// What the health of the broker's strategies is judged on: the model's own facts.
function healthInput(model: WorkspaceModel): HealthInput {
  const broker = model.broker;
  const allocations = model.allocations
    .filter((a) => a.brokerType === broker && a.enabled && a.allocationPercent > 0)
    .map((a) => effectiveSchedule(a, model.latestSignals[a.strategyId]));
  const kill = model.killSwitch ?? null;
  const signals = { ...model.latestSignals, ...model.adoptedSignals };
  return {
    now: model.now,
    brokerType: broker,
    allocations,
    session: model.session,
    executableStrategyIds: new Set(model.catalog.filter((s) => s.executionAvailable).map((s) => s.strategyId)),
    brokerConnected: model.connected[broker],
    accountUnresolved: accountHasUnresolvedBatch(broker, model.intents, model.snapshot),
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
    outcomes: model.outcomes.map((o) => ({ ...o, gateIds: o.gateIds ?? [] })),
  };
}

export function allocationHealth(model: WorkspaceModel, allocation: Allocation): StrategyHealth {
  const input = healthInput(model);
  const effective = input.allocations.find((a) => a.strategyId === allocation.strategyId) ?? effectiveSchedule(allocation, model.latestSignals[allocation.strategyId]);
  return strategyHealth(input, effective);
}

export interface HealthSentence {
  label: string;
  cause: string;
  action: string;
  when: string;
}

// The line in words, in the page's language.
export function healthSentence(health: StrategyHealth, model: Pick<WorkspaceModel, "broker" | "locale">): HealthSentence {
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
      cause = c.refused(name, storedOutcomeMessage({ gateIds: outcome.gateIds, message: shownText(outcome, locale) }));
      action = a.refused;
      break;
    }
    default:
      cause = c[health.cause](name);
      action = a[health.cause];
  }
  const time = newYorkTimeText(health.nextAttemptAt, locale);
  const when =
    health.cause === "paused"
      ? t.afterResume
      : health.tone === "good"
        ? health.retrying
          ? t.runningNow(time)
          : t.nextRun(time)
        : health.retrying
          ? t.retryUntil(time)
          : t.nextAttempt(time);
  return { label: t.label[health.tone], cause, action, when };
}

export function HealthLine(props: { health: StrategyHealth; model: WorkspaceModel; mask?: (text: string) => string }) {
  const { health } = props;
  const text = healthSentence(health, props.model);
  const mask = props.mask ?? ((s: string) => s);
  return (
    <div class={`health-line health-${health.tone}`} data-health={health.tone} data-cause={health.cause} role="status">
      <Icon name={health.tone === "good" ? "check" : "alert"} size={14} />
      <div class="health-text">
        <p class="health-head">
          <strong>{text.label}</strong>
          <span class="health-when">{text.when}</span>
        </p>
        <p class="health-cause">{mask(text.cause)}</p>
        {health.tone !== "good" && <p class="health-action">{text.action}</p>}
      </div>
    </div>
  );
}

// The broker's strategies whose next run will not go or is at risk, each as one line of words.
export function heldRunLines(model: WorkspaceModel): string[] {
  const input = healthInput(model);
  return input.allocations
    .map((allocation) => strategyHealth(input, allocation))
    .filter((health) => health.tone !== "good" && health.cause !== "paused" && health.cause !== "manual")
    .map((health) => {
      const text = healthSentence(health, model);
      return `${text.cause}. ${text.action} ${text.when}`;
    });
}
