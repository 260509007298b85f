// One strategy's card: status, allocation, execution plan fields and the schedule status line.
import { useEffect, useState } from "preact/hooks";
import { scheduleStatus } from "../../domain/scheduler/schedule";
import type { VerifiedSignal } from "../../domain/signals";
import { shellText, workspaceText, type Locale } from "../../i18n";
import type { Allocation } from "../../state/local_state";
import { defaultScheduledTime, isScheduledTimeValid } from "../../domain/scheduler/schedule";
import { Button, Field, Icon, Select, StatusDot, TextInput, TimeText } from "../../ui";
import { allocationFieldMax, cardStatus, currentOutcome, scheduleLine, sessionOfChoice, type SessionChoice } from "./logic";
import type { SignalIssue, WorkspaceActions, WorkspaceModel, WorkspaceStrategy } from "./model";
import { allocationHealth, HealthLine } from "./health";
import { healthText } from "../../i18n/health";

export function sessionOptions(locale: Locale) {
  const w = workspaceText[locale];
  return [
    { value: "regular", label: w.sessionRegular },
    { value: "regular_pre_close", label: w.sessionRegularPreClose },
    { value: "pre_market", label: w.sessionPreMarket },
    { value: "after_hours", label: w.sessionAfterHours },
    { value: "overnight", label: w.sessionOvernight },
  ];
}

export function sessionChoiceOf(allocation: Pick<Allocation, "executionSession" | "executionTiming">): SessionChoice {
  return allocation.executionTiming === "pre_close" ? "regular_pre_close" : allocation.executionSession;
}

// Digits and one colon, at most five characters, as the user types.
export function typedTime(text: string): string {
  return text.replace(/[^0-9:]/g, "").slice(0, 5);
}

export function StrategyCard(props: {
  model: WorkspaceModel;
  actions: WorkspaceActions;
  allocation: Allocation;
  strategy: WorkspaceStrategy;
  signal: VerifiedSignal | undefined;
  issue: SignalIssue | undefined;
  onPause: () => void;
  onRemove: () => void;
  onRunLog: () => void;
  // Hides the amounts inside composed texts while the funds are hidden.
  mask?: (text: string) => string;
}) {
  const { model, actions, allocation, strategy } = props;
  const locale = model.locale;
  const w = workspaceText[locale];
  const health = allocationHealth(model, allocation);
  const run = health.run;
  const status = cardStatus({
    allocation,
    strategy,
    signal: props.signal,
    issue: props.issue,
    now: model.now,
    locale,
    session: model.session,
    health: health.tone,
    stopped: health.cause === "stopped",
    ...(run ? { running: healthText[locale].runProgress(run.orders, run.sent, run.filled) } : {}),
  });
  const [percentDraft, setPercentDraft] = useState<string | null>(null);
  const [timeDraft, setTimeDraft] = useState<string | null>(null);
  const [note, setNote] = useState<"saved" | "invalid" | null>(null);
  useEffect(() => {
    setPercentDraft(null);
    setTimeDraft(null);
    setNote(null);
  }, [allocation.strategyId]);
  const max = allocationFieldMax(model.allocations, model.broker, allocation.strategyId);
  const commitPercent = () => {
    if (percentDraft === null) return;
    const text = percentDraft.trim();
    setPercentDraft(null);
    if (text === "") return;
    actions.setStrategyAllocation(allocation.strategyId, Number(text));
  };
  const locked = allocation.paused || !strategy.executionAvailable;
  const preClose = allocation.executionTiming === "pre_close";
  const commitTime = () => {
    if (timeDraft === null) return;
    const time = timeDraft;
    setTimeDraft(null);
    if (time === allocation.scheduledTime) return;
    if (!isScheduledTimeValid(time, allocation.executionSession)) {
      setNote("invalid");
      return;
    }
    actions.updateStrategySchedule(allocation.strategyId, { session: allocation.executionSession, timing: "fixed", time });
    setNote("saved");
  };
  const chooseSession = (value: string) => {
    const choice = value as SessionChoice;
    const { session, timing } = sessionOfChoice(choice);
    const time = timing === "pre_close" ? "15:55" : defaultScheduledTime(session);
    actions.updateStrategySchedule(allocation.strategyId, { session, timing, time });
    setTimeDraft(null);
    setNote("saved");
  };
  return (
    <article class="strategy-card" data-strategy={allocation.strategyId} data-status={status.key}>
      <header class="card-head">
        <div class="card-title">
          <h3>{strategy.name}</h3>
          <span class="card-id">{strategy.strategyId}</span>
        </div>
        <div class="card-actions">
          <Button small kind="ghost" icon={<Icon name="log" />} onClick={props.onRunLog}>
            {w.runLog}
          </Button>
          {allocation.paused ? (
            <Button small icon={<Icon name="play" />} onClick={() => actions.toggleStrategyPause(allocation.strategyId, false)} data-action="resume">
              {w.resume}
            </Button>
          ) : (
            <Button small icon={<Icon name="pause" />} onClick={props.onPause} data-action="pause">
              {w.pause}
            </Button>
          )}
          <Button small kind="ghost" icon={<Icon name="trash" />} onClick={props.onRemove} data-action="remove">
            {w.remove}
          </Button>
        </div>
      </header>
      <div class="card-status">
        <StatusDot tone={status.tone}>{status.label}</StatusDot>
        <p class="card-detail">{status.detail}</p>
      </div>
      <HealthLine health={health} model={model} mask={props.mask} />
      <div class="card-fields">
        <Field label={w.allocationPercent} class="field-pct">
          <input
            class="input"
            type="number"
            name="allocation"
            inputMode="decimal"
            min={0.01}
            max={max}
            step={0.01}
            value={percentDraft ?? String(allocation.allocationPercent)}
            onInput={(e) => setPercentDraft((e.currentTarget as HTMLInputElement).value)}
            onBlur={commitPercent}
            onKeyDown={(e) => {
              if (e.key === "Enter") commitPercent();
              if (e.key === "Escape") setPercentDraft(null);
            }}
          />
        </Field>
        <Field label={w.executionSession} class="field-session">
          <Select name="session" label={w.executionSession} value={sessionChoiceOf(allocation)} options={sessionOptions(locale)} disabled={locked} onChange={chooseSession} />
        </Field>
        <Field
          label={w.executionTime}
          hint={w.easternTime}
          note={note === "saved" ? w.scheduleSaved : note === "invalid" ? w.scheduleInvalid : undefined}
          noteKind={note === "invalid" ? "bad" : "good"}
          class="field-time"
        >
          <TextInput
            name="time"
            placeholder="11:00"
            maxLength={5}
            pattern="[0-9]{2}:[0-9]{2}"
            disabled={locked || preClose}
            value={timeDraft ?? allocation.scheduledTime}
            onInput={(e) => setTimeDraft(typedTime((e.currentTarget as HTMLInputElement).value))}
            onBlur={commitTime}
            onKeyDown={(e) => {
              if (e.key === "Enter") commitTime();
            }}
          />
        </Field>
      </div>
      <TimeText
        now={model.now}
        offsetMs={model.clockOffsetMs}
        render={(now) => {
          const at = scheduleStatus(allocation.scheduledTime, allocation.executionSession, model.lastBoundaries[allocation.strategyId], now);
          const shown = currentOutcome(model.outcomes, model.broker, allocation.strategyId, at);
          return (
            <p class="schedule-line" data-schedule={shown ? `outcome-${shown.status}` : at.state}>
              <Icon name="clock" size={13} />
              <span>{scheduleLine(at, shown, locale)}</span>
            </p>
          );
        }}
      />
    </article>
  );
}

export function BatchIssueNotice(props: { locale: Locale; count: number; message: string; status?: number; unverifiedNames?: readonly string[] }) {
  const t = shellText[props.locale];
  const reason = props.status !== undefined ? `${props.message} (HTTP ${props.status})` : props.message;
  // The service answered and a signal of its answer did not verify: a different fault with a
  // different remedy than a request that did not complete.
  if (props.unverifiedNames && props.unverifiedNames.length > 0) {
    return (
      <div class="notice notice-bad" data-notice="signal-unverified">
        <Icon name="alert" />
        <div>
          <strong>{t.unverifiedTitle}</strong>
          <p>{t.unverifiedDetail(props.unverifiedNames.join(props.locale === "en" ? ", " : "、"))}</p>
          <p lang="en">{reason}</p>
          <p>{t.unverifiedAction}</p>
        </div>
      </div>
    );
  }
  return (
    <div class="notice notice-bad" data-notice="batch-issue">
      <Icon name="alert" />
      <div>
        <strong>{t.batchIssueTitle}</strong>
        <p>{t.batchIssueDetail(props.count)}</p>
        <p lang="en">{reason}</p>
      </div>
    </div>
  );
}
