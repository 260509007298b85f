// The signal workflow card: which signal the next run uses and what the run will do with it.
import { newYorkDate, dateText } from "../../domain/scheduler/calendar";
import { scheduleStatus } from "../../domain/scheduler/schedule";
import type { VerifiedSignal } from "../../domain/signals";
import { workflowText, type Locale } from "../../i18n";
import type { Allocation, AutomaticRunOutcome } from "../../state/local_state";
import { Facts, Icon, TimeText } from "../../ui";
import { amounts, currentOutcome, outcomeMessage, outcomeWord, sessionLabel } from "./logic";
import { newYorkClockText, newYorkTimeText } from "../../ui/new_york_time";
import type { WorkspaceModel } from "./model";
import { allocationHealth, attemptInstant, attemptText, healthSentence } from "./health";
import { stoppedDecision, stoppedOutcomeWords } from "./stopped";
import { healthText } from "../../i18n/health";

export type WorkflowKind =
  | "final_active"
  | "reconciled_active"
  | "scheduled_complete"
  | "scheduled_refresh_pending"
  | "scheduled_refreshing"
  | "scheduled_waiting"
  | "tail_expired"
  | "tail_ready"
  | "tail_waiting"
  | "unavailable";

export interface Workflow {
  kind: WorkflowKind;
  step: 0 | 1 | 2;
  signal: VerifiedSignal | undefined;
  nextAt: string;
  outcome: AutomaticRunOutcome | null;
  // Today's instant passed without a run: only then was a window missed.
  missed: boolean;
}

function isFinal(signal: VerifiedSignal | undefined): signal is VerifiedSignal {
  return !!signal && (signal.signalVersion < 3 || !signal.signalPhase || signal.signalPhase === "reconciled" || signal.signalPhase === "close_final");
}

export function workflowOf(allocation: Allocation, adopted: VerifiedSignal | undefined, latest: VerifiedSignal | undefined, model: Pick<WorkspaceModel, "now" | "lastBoundaries" | "outcomes" | "broker">): Workflow {
  const status = scheduleStatus(allocation.scheduledTime || "10:05", allocation.executionSession, model.lastBoundaries[allocation.strategyId], model.now);
  const outcome = currentOutcome(model.outcomes, model.broker, allocation.strategyId, status);
  const base = { nextAt: status.nextScheduledAt, outcome, missed: status.state === "missed_today" };
  const finalSignal = isFinal(adopted) ? adopted : isFinal(latest) ? latest : undefined;
  if (allocation.executionTiming !== "pre_close") {
    if (status.state === "active_window") return { ...base, kind: "scheduled_refreshing", step: 1, signal: finalSignal };
    if (!finalSignal) return { ...base, kind: status.state === "scheduled_today" || status.state === "next_trading_day" ? "scheduled_refresh_pending" : "unavailable", step: 0, signal: undefined };
    return { ...base, kind: status.state === "completed_today" || status.state === "missed_today" ? "scheduled_complete" : "scheduled_waiting", step: status.state === "completed_today" || status.state === "missed_today" ? 2 : 1, signal: finalSignal };
  }
  const today = dateText(newYorkDate(model.now));
  const sameDay = (s: VerifiedSignal) => !s.marketSessionDate || s.marketSessionDate === today;
  if (latest?.signalPhase === "reconciled" && sameDay(latest)) return { ...base, kind: "reconciled_active", step: 2, signal: latest };
  if (latest?.signalPhase === "close_final" && sameDay(latest)) return { ...base, kind: "final_active", step: 2, signal: latest };
  if (latest?.signalPhase === "pre_close") {
    const start = Date.parse(latest.executionWindowStart ?? "");
    const end = Date.parse(latest.executionWindowEnd ?? "");
    if (Number.isFinite(end) && model.now >= end) return { ...base, kind: "tail_expired", step: 2, signal: latest };
    if (Number.isFinite(start) && Number.isFinite(end) && model.now >= start) return { ...base, kind: "tail_ready", step: 1, signal: latest };
  }
  return { ...base, kind: "tail_waiting", step: 0, signal: finalSignal ?? latest };
}

export function signalName(signal: VerifiedSignal | undefined, locale: Locale): string {
  const t = workflowText[locale];
  if (!signal) return t.validSignal;
  const date = signal.marketSessionDate ?? (signal.dataCutoffAt ?? "").slice(0, 10);
  if (signal.signalPhase === "pre_close") return t.tailSignal(date, signal.dataCutoffAt ? `${newYorkClockText(Date.parse(signal.dataCutoffAt))} ET` : "--");
  if (signal.signalPhase === "reconciled") return t.reconciledSignal(date);
  return t.closeSignal(date);
}

export function decisionText(flow: Workflow, allocation: Allocation, locale: Locale): string {
  const t = workflowText[locale];
  if (flow.outcome) return outcomeMessage(flow.outcome, locale);
  const next = newYorkTimeText(flow.nextAt, locale);
  const name = signalName(flow.signal, locale);
  switch (flow.kind) {
    case "scheduled_refresh_pending":
      return t.refreshPending(next);
    case "scheduled_refreshing":
      return t.refreshing(allocation.scheduledTime);
    case "unavailable":
      return t.unavailable;
    case "tail_expired":
      return t.tailExpired(name);
    case "tail_ready":
      return t.tailReady(name, allocation.scheduledTime);
    case "tail_waiting":
      return flow.signal ? t.tailWaiting(name) : t.tailWaitingNone;
    default:
      return allocation.executionTiming === "pre_close" ? t.preCloseOther(name) : t.willUse(next, name);
  }
}

export function WorkflowCard(props: { model: WorkspaceModel; allocation: Allocation; fundsVisible?: boolean }) {
  const { model, allocation } = props;
  const locale = model.locale;
  const t = workflowText[locale];
  const health = allocationHealth(model, allocation);
  // The next instant it names is the health line's next attempt: one instant everywhere.
  const flow = { ...workflowOf(allocation, model.adoptedSignals[allocation.strategyId], model.latestSignals[allocation.strategyId], model), nextAt: attemptInstant(health) };
  // While the run sends its orders the card says it runs: "Submitted" only once the broker has them.
  const running = health.cause === "running";
  // A run that cannot go as things stand is promised no signal: its cause is the decision.
  const cannotGo = !flow.outcome && !running && health.tone === "bad";
  const label = running ? healthText[locale].runningLabel : flow.outcome ? t.outcomeLabels[outcomeWord(flow.outcome)] : t.labels[flow.kind];
  // A run that did not go is never marked done, nor one whose next run will not go.
  const refused = flow.outcome !== null && (flow.outcome.status === "blocked" || flow.outcome.status === "skipped");
  const stopped = flow.outcome?.status === "stopped";
  const held = !refused && flow.outcome?.status !== "submitted" && flow.outcome?.status !== "no_trade" && health.tone !== "good";
  const rule = flow.outcome
    ? t.ruleOutcome
    : flow.kind === "scheduled_refresh_pending" || flow.kind === "scheduled_refreshing"
      ? t.ruleRefresh
      : flow.kind === "unavailable"
        ? flow.missed
          ? t.ruleMissed
          : t.ruleRefresh
        : allocation.executionTiming === "pre_close"
          ? t.rulePreClose
          : t.ruleClose;
  const test = flow.signal?.executionProfile?.startsWith("test_");
  // A signal that lapses before the run: the run goes only on one the service publishes by then.
  // A run that stopped part-way: what it filled, what the account holds and the run that mends it.
  const decision = stopped
    ? stoppedDecision(outcomeMessage(flow.outcome!, locale), stoppedOutcomeWords(flow.outcome!, model), flow.nextAt, locale)
    : !flow.outcome && health.cause === "signal_expires"
      ? healthSentence(health, model).cause
      : decisionText(flow, allocation, locale);
  const shown = running || cannotGo ? healthSentence(health, model).cause : decision;
  return (
    <section class="workflow" data-workflow={flow.kind}>
      <div class="workflow-steps" aria-hidden="true">
        {[0, 1, 2].map((n) => (
          <span key={n} class={`step ${n <= flow.step ? "is-done" : ""}`} />
        ))}
      </div>
      <div class="workflow-main">
        <div class="workflow-head">
          <span class="workflow-label">{label}</span>
          {test && <span class="tag">{t.testPreview}</span>}
        </div>
        <p class={`workflow-decision ${refused || held || stopped ? "is-refused" : ""}`} data-decision={refused ? "refused" : stopped ? "stopped" : held ? "held" : "ok"}>
          <Icon name={refused || held || stopped ? "alert" : "check"} size={13} />
          <span>
            <span class="muted">{t.title}</span> {amounts(props.fundsVisible ?? false, locale).mask(shown)}
          </span>
        </p>
        <p class="workflow-next muted small" data-next-attempt={health.nextAttemptAt}>
          {attemptText(health, locale)}
        </p>
      </div>
      <Facts
        class="workflow-facts"
        items={[
          [t.now, <TimeText now={model.now} offsetMs={model.clockOffsetMs} render={(now) => `${newYorkClockText(now)} ET`} />],
          [t.selected, `${allocation.executionTiming === "pre_close" ? sessionLabel("regular", locale) : sessionLabel(allocation.executionSession, locale)} · ${allocation.scheduledTime} ET`],
          [t.rule, rule],
          [t.version, flow.signal ? `v${flow.signal.signalVersion}` : "--"],
        ]}
      />
    </section>
  );
}
