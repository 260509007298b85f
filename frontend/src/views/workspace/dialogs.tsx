// The workspace's dialogs: deploy a strategy, pause it, remove it, read its run log.
import { brokerLabel } from "../../domain/scheduler/tick";
import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useState } from "preact/hooks";
import type { BrokerType } from "../../domain/broker";
import type { ExecutionIntent } from "../../domain/intents";
import { shellText, workspaceText, type Locale } from "../../i18n";
import type { Allocation } from "../../state/local_state";
import { defaultScheduledTime } from "../../domain/scheduler/schedule";
import { Button, Dialog, Field, Facts, Select, TextInput } from "../../ui";
import { deployBlock, deployRoom, deployTimeRefusal, initialAllocation, percentText, selectableStrategies, sessionOfChoice, type DeployDraft, type SessionChoice } from "./logic";
import { newYorkTimeText } from "../../ui/new_york_time";
import type { DeployRequest, RunLogLine, WorkspaceModel } from "./model";
import { sessionOptions, typedTime } from "./strategy_card";

export function DeployDialog(props: {
  model: WorkspaceModel;
  onDeploy: (request: DeployRequest) => void;
  onClose: () => void;
  onOpenBrokerSettings: () => void;
}) {
  const { model } = props;
  const locale = model.locale;
  const w = workspaceText[locale];
  const t = shellText[locale];
  const [search, setSearch] = useState("");
  const [broker, setBroker] = useState<BrokerType>(model.broker);
  const room = deployRoom(model.allocations, broker);
  const selectable = useMemo(() => selectableStrategies(model.catalog, model.allocations, broker), [model.catalog, model.allocations, broker]);
  const [draft, setDraft] = useState<DeployDraft>(() => ({
    strategyId: model.catalog.find((s) => selectable.has(s.strategyId))?.strategyId ?? null,
    broker,
    allocation: initialAllocation(room),
    session: "regular",
    time: "11:00",
  }));
  // The allocation follows the room down when another allocation takes some of it.
  useEffect(() => {
    if (draft.allocation > room) setDraft((d) => ({ ...d, allocation: room }));
  }, [room]);
  useEffect(() => {
    if (!draft.strategyId || !selectable.has(draft.strategyId)) {
      setDraft((d) => ({ ...d, strategyId: model.catalog.find((s) => selectable.has(s.strategyId))?.strategyId ?? null }));
    }
  }, [selectable]);
  const connected = model.connected[broker];
  const block = deployBlock({ ...draft, broker }, selectable, connected, room);
  const needle = search.trim().toLowerCase();
  const shown = model.catalog.filter((s) => needle === "" || s.name.toLowerCase().includes(needle) || s.strategyId.toLowerCase().includes(needle));
  const allocated = new Set(model.allocations.filter((a) => a.brokerType === broker).map((a) => a.strategyId));
  const preClose = draft.session === "regular_pre_close";
  const confirm = () => {
    if (block !== null || !draft.strategyId) return;
    const strategy = model.catalog.find((s) => s.strategyId === draft.strategyId)!;
    const { session, timing } = sessionOfChoice(draft.session);
    props.onDeploy({
      strategyId: strategy.strategyId,
      strategyName: strategy.name,
      broker,
      allocationPercent: Math.min(room, Math.max(0.01, draft.allocation)),
      executionSession: session,
      executionTiming: timing,
      scheduledTime: timing === "pre_close" ? "15:55" : draft.time,
    });
  };
  const chooseSession = (value: string) => {
    const choice = value as SessionChoice;
    const { session, timing } = sessionOfChoice(choice);
    setDraft((d) => ({ ...d, session: choice, time: timing === "pre_close" ? "15:55" : choice === "regular" ? "11:00" : defaultScheduledTime(session) }));
  };
  const allocationText = Number.isFinite(draft.allocation) ? String(draft.allocation) : "";
  return (
    <Dialog
      name="deploy"
      wide
      title={w.addTitle}
      subtitle={w.addSubtitle}
      onClose={props.onClose}
      footer={
        <>
          <Button onClick={props.onClose}>{w.cancel}</Button>
          <Button kind="primary" disabled={block !== null} onClick={confirm} data-action="confirm-deploy">
            {w.confirmDeploy}
          </Button>
        </>
      }
    >
      <div class="deploy-grid">
        <div class="deploy-picker">
          <TextInput name="search" placeholder={w.search} aria-label={w.search} value={search} onInput={(e) => setSearch((e.currentTarget as HTMLInputElement).value)} />
          <span class="field-label">{w.strategyLibrary}</span>
          <ul class="picker" role="listbox" aria-label={w.strategyLibrary}>
            {shown.length === 0 && <li class="empty-note">{w.noSearchResults}</li>}
            {shown.map((s) => {
              const disabled = !selectable.has(s.strategyId);
              return (
                <li key={s.strategyId}>
                  <button
                    type="button"
                    role="option"
                    class="pick"
                    aria-selected={draft.strategyId === s.strategyId}
                    disabled={disabled}
                    data-strategy={s.strategyId}
                    onClick={() => setDraft((d) => ({ ...d, strategyId: s.strategyId }))}
                  >
                    <span class="pick-name">{s.name}</span>
                    <span class="pick-id">{s.strategyId}</span>
                    {disabled && <span class="tag">{allocated.has(s.strategyId) ? w.alreadyDeployed : w.unavailable}</span>}
                  </button>
                </li>
              );
            })}
          </ul>
        </div>
        <div class="deploy-form">
          <span class="field-label">{w.broker}</span>
          <div class="broker-choice" role="radiogroup" aria-label={w.broker}>
            {(["ibkr", "longbridge"] as const).map((b) => (
              <button key={b} type="button" role="radio" class="broker-option" aria-checked={broker === b} data-broker={b} onClick={() => setBroker(b)}>
                <strong>{b === "ibkr" ? "IBKR" : "Longbridge"}</strong>
                <span>{b === "ibkr" ? t.gatewayTws : t.oauth}</span>
              </button>
            ))}
          </div>
          {/* The notes keep their line whether shown or not, so the dialog never jumps in height. */}
          <div class="deploy-note-slot">
            {!connected && (
              <button type="button" class="link-note" onClick={props.onOpenBrokerSettings} data-note="broker-required">
                {w.brokerRequired(brokerLabel(broker))}
              </button>
            )}
          </div>
          <Field label={w.allocationPercent} hint={w.percentOfEquity}>
            <div class="alloc-row">
              <input
                class="input"
                type="number"
                name="allocation"
                min={0.01}
                max={room}
                step={0.01}
                value={allocationText}
                disabled={room <= 0}
                onInput={(e) => setDraft((d) => ({ ...d, allocation: Number((e.currentTarget as HTMLInputElement).value) }))}
              />
              <input
                class="slider"
                type="range"
                name="allocation-slider"
                aria-label={w.allocationPercent}
                min={0.01}
                max={Math.max(0.01, room)}
                step={0.01}
                value={allocationText}
                disabled={room <= 0}
                onInput={(e) => setDraft((d) => ({ ...d, allocation: Number((e.currentTarget as HTMLInputElement).value) }))}
              />
            </div>
          </Field>
          <div class="deploy-schedule">
            <Field label={w.executionSession}>
              <Select name="session" label={w.executionSession} value={draft.session} options={sessionOptions(locale)} onChange={chooseSession} />
            </Field>
            <Field label={w.executionTime} hint={w.easternTime}>
              <TextInput
                name="time"
                placeholder="11:00"
                maxLength={5}
                disabled={preClose}
                value={draft.time}
                onInput={(e) => setDraft((d) => ({ ...d, time: typedTime((e.currentTarget as HTMLInputElement).value) }))}
              />
            </Field>
          </div>
          <p class="deploy-note-slot field-note field-note-bad" role="status" data-note="time">
            {block === "time" ? deployTimeRefusal(draft.session, locale) : ""}
          </p>
          <section class="impact">
            <span class="field-label">{w.deploymentImpact}</span>
            <Facts
              items={[
                [w.remainingBefore, percentText(room)],
                [w.deployedAfter, percentText(100 - room + (Number.isFinite(draft.allocation) ? Math.min(room, Math.max(0, draft.allocation)) : 0))],
                [w.remainingAfter, percentText(Math.max(0, room - (Number.isFinite(draft.allocation) ? Math.max(0, draft.allocation) : 0)))],
              ]}
            />
          </section>
          <p class="muted small">{w.firstRunPreview}</p>
        </div>
      </div>
    </Dialog>
  );
}

// A question about one strategy: cancel (focused first) or confirm.
function ConfirmDialog(props: {
  name: string;
  title: string;
  subtitle: string;
  confirm: string;
  danger?: boolean;
  locale: Locale;
  onConfirm: () => void;
  onClose: () => void;
  children: ComponentChildren;
}) {
  const w = workspaceText[props.locale];
  return (
    <Dialog
      name={props.name}
      title={props.title}
      subtitle={props.subtitle}
      onClose={props.onClose}
      footer={
        <>
          <Button onClick={props.onClose} data-autofocus>
            {w.cancel}
          </Button>
          <Button kind={props.danger ? "danger" : "primary"} onClick={props.onConfirm} data-action={`confirm-${props.name}`}>
            {props.confirm}
          </Button>
        </>
      }
    >
      {props.children}
    </Dialog>
  );
}

export function PauseDialog(props: { locale: Locale; allocation: Allocation; onConfirm: () => void; onClose: () => void }) {
  const w = workspaceText[props.locale];
  return (
    <ConfirmDialog name="pause" title={w.pauseTitle} subtitle={w.pauseDetail(props.allocation.strategyName)} confirm={w.confirmPause} {...props}>
      <ul class="plain-list">
        <li>{w.pauseLocalOnly}</li>
        <li>{w.pauseFrozenTarget}</li>
        <li>{w.pauseResumeRule}</li>
      </ul>
      <Facts items={[[w.pauseAllocation, percentText(props.allocation.allocationPercent)]]} />
    </ConfirmDialog>
  );
}

export function RemoveDialog(props: { locale: Locale; allocation: Allocation; onConfirm: () => void; onClose: () => void }) {
  const w = workspaceText[props.locale];
  return (
    <ConfirmDialog name="remove" danger title={w.removeTitle} subtitle={w.removeDetail(props.allocation.strategyName)} confirm={w.confirmRemove} {...props}>
      <Facts items={[[w.removeAllocation, percentText(props.allocation.allocationPercent)]]} />
    </ConfirmDialog>
  );
}

export type RunLogFilter = "all" | "configuration" | "signals" | "trading";

export function runLogFilterOf(type: string): Exclude<RunLogFilter, "all"> {
  if (type.startsWith("signal_")) return "signals";
  if (type.startsWith("execution_") || type.startsWith("order_")) return "trading";
  return "configuration";
}

function newYorkDay(iso: string, locale: Locale): string {
  const ms = Date.parse(iso);
  if (!Number.isFinite(ms)) return "--";
  return new Intl.DateTimeFormat(locale, { timeZone: "America/New_York", year: "numeric", month: "short", day: "numeric", weekday: "short" }).format(ms);
}

export function RunLogDialog(props: {
  locale: Locale;
  strategyId: string;
  strategyName: string;
  entries: readonly RunLogLine[];
  intents: readonly ExecutionIntent[];
  // Hides the dollar figures of a line (limit prices) while the funds are hidden.
  mask?: (text: string) => string;
  onClose: () => void;
}) {
  const locale = props.locale;
  const w = workspaceText[locale];
  const [filter, setFilter] = useState<RunLogFilter>("all");
  const entries = props.entries.filter((e) => filter === "all" || runLogFilterOf(e.type) === filter).sort((a, b) => Date.parse(b.at) - Date.parse(a.at));
  const days: Array<{ day: string; items: RunLogLine[] }> = [];
  for (const entry of entries) {
    const day = newYorkDay(entry.at, locale);
    const last = days[days.length - 1];
    if (last && last.day === day) last.items.push(entry);
    else days.push({ day, items: [entry] });
  }
  const intents =
    filter === "trading"
      ? props.intents
          .filter((i) => i.strategyContributions.some((c) => c.strategyId === props.strategyId))
          .sort((a, b) => Date.parse(b.updatedAt) - Date.parse(a.updatedAt))
      : [];
  return (
    <Dialog name="run-log" wide title={w.runLogTitle(props.strategyName)} subtitle={w.runLogSubtitle} onClose={props.onClose}>
      <div class="segmented" role="group" aria-label={w.runLog}>
        {(
          [
            ["all", w.runLogAll],
            ["configuration", w.runLogConfiguration],
            ["signals", w.runLogSignals],
            ["trading", w.runLogTrading],
          ] as const
        ).map(([value, label]) => (
          <button key={value} type="button" class="segment" aria-pressed={filter === value} onClick={() => setFilter(value)}>
            {label}
          </button>
        ))}
      </div>
      {intents.length > 0 && (
        <ul class="log-intents">
          {intents.map((i) => (
            <li key={i.id}>
              <span>{newYorkTimeText(i.updatedAt, locale)}</span>
              {i.strategyContributions.length > 1 && <span class="tag">{w.combinedExecution}</span>}
              <span class="num">
                {i.children.filter((c) => c.brokerOrderId !== undefined).length} / {i.children.length}
              </span>
            </li>
          ))}
        </ul>
      )}
      {days.length === 0 && intents.length === 0 ? (
        <p class="empty-note">{w.runLogEmpty}</p>
      ) : (
        days.map((d) => (
          <section key={d.day} class="log-day">
            <h4 class="sub-head">{d.day}</h4>
            <ul class="log-entries">
              {d.items.map((e) => (
                <li key={e.id} class={`log-entry log-${e.level}`}>
                  <span class="log-time">{newYorkTimeText(e.at, locale).split(" ").slice(-2).join(" ")}</span>
                  <span class="log-text">{props.mask ? props.mask(e.text) : e.text}</span>
                </li>
              ))}
            </ul>
          </section>
        ))
      )}
    </Dialog>
  );
}
