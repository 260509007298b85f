// The next run before its boundary: when it is, which strategies it runs, and the orders it is
// estimated to place from the latest verified signals (or why there are none); and, when its
// health says so, that it will not go as things stand.
import type { IntentChild } from "../../domain/intents";
import { runningRun, runProgress } from "../../domain/health/running";
import { takesPartInAutomation } from "../../domain/scheduler/schedule";
import { shellText } from "../../i18n";
import { healthText } from "../../i18n/health";
import { nextRunText } from "../../i18n/next_run";
import type { Allocation } from "../../state/local_state";
import { Icon, TimeText } from "../../ui";
import { allocationHealth, attemptInstant, healthSentence } from "./health";
import { amounts as amountsOf, durationText, orderGroups, quantityText, type Amounts, type OrderGroup } from "./logic";
import { newYorkTimeText } from "../../ui/new_york_time";
import type { WorkspaceModel } from "./model";
import { groupSummary } from "./operations";
import type { RunProgress, StrategyHealth } from "../../domain/health/health";

export interface NextRunOrder {
  symbol: string;
  side: "buy" | "sell";
  quantity: number;
  notional: number;
}

export interface NextRunPreview {
  // The instant of the run; while its window is open, the instant that is being tried.
  at: string;
  // Set while the run's window is open: it is retried until then.
  retryUntil: string | null;
  secondsUntil: number;
  allocations: Allocation[];
  group: OrderGroup | null;
  orders: NextRunOrder[];
  // The first strategy of the run whose health says the run will not go, or may not.
  held: StrategyHealth | null;
}

// The run that executes now, with its orders so far.
export interface RunningPreview {
  allocations: Allocation[];
  progress: RunProgress;
  // The child orders the broker has, in their order.
  sent: IntentChild[];
}

export function runningPreview(model: WorkspaceModel): RunningPreview | null {
  const running = runningRun(model.intents, model.runningIntentId);
  if (!running) return null;
  const intent = model.intents.find((i) => i.id === running.intentId)!;
  const allocations = model.allocations.filter((a) => a.brokerType === model.broker && running.strategyIds.has(a.strategyId));
  if (allocations.length === 0) return null;
  const sent = intent.children.filter((child) => runProgress([child]).sent === 1).sort((a, b) => a.sequence - b.sequence);
  return { allocations, progress: running.progress, sent };
}

// The earliest instant at which an automatic run of the broker is next tried, with its
// strategies: the instant each strategy's health line names.
export function nextRunPreview(model: WorkspaceModel): NextRunPreview | null {
  const mine = model.allocations.filter((a) => a.brokerType === model.broker && a.enabled && a.allocationPercent > 0 && takesPartInAutomation(a));
  let earliest: { at: number; retryUntil: string | null; allocations: Allocation[]; health: StrategyHealth[] } | null = null;
  for (const allocation of mine) {
    const health = allocationHealth(model, allocation);
    if (health.cause === "running") continue;
    const at = Date.parse(attemptInstant(health));
    if (!Number.isFinite(at)) continue;
    const retryUntil = health.retrying ? health.nextAttemptAt : null;
    if (!earliest || at < earliest.at) earliest = { at, retryUntil, allocations: [allocation], health: [health] };
    else if (at === earliest.at) {
      earliest.allocations.push(allocation);
      earliest.health.push(health);
    }
  }
  if (!earliest) return null;
  const ids = new Set(earliest.allocations.map((a) => a.strategyId));
  const group = orderGroups(model).find((g) => g.allocations.some((a) => ids.has(a.strategyId))) ?? null;
  // A stopped run's line is no reason for this one not to go: it rebalances the rest.
  const held = earliest.health.find((h) => h.tone !== "good" && h.cause !== "stopped") ?? null;
  // A run whose signal will not be in force finds no verified target: it trades nothing.
  const lapsed = earliest.health.some((h) => h.cause === "signal_expires");
  const orders: NextRunOrder[] = [];
  for (const row of lapsed ? [] : (group?.plan.rows ?? [])) {
    if (row.side === "hold" || !(row.quantity > 0)) continue;
    orders.push({ symbol: row.symbol, side: row.side, quantity: row.quantity, notional: row.notional });
  }
  return {
    at: new Date(earliest.at).toISOString(),
    retryUntil: earliest.retryUntil,
    secondsUntil: Math.max(0, Math.ceil((earliest.at - model.now) / 1000)),
    allocations: earliest.allocations,
    group: lapsed ? null : group,
    orders,
    held,
  };
}

function RunningPanel(props: { model: WorkspaceModel; run: RunningPreview }) {
  const { model, run } = props;
  const locale = model.locale;
  const t = nextRunText[locale];
  const h = healthText[locale];
  const words = shellText[locale].childStatus;
  return (
    <section class="next-run" data-part="next-run" data-next-run="running" data-running={`${run.progress.sent}/${run.progress.orders}`}>
      <header class="next-run-head">
        <strong>{h.runningLabel}</strong>
        <span class="next-run-names">{run.allocations.map((a) => a.strategyName || a.strategyId).join(" · ")}</span>
      </header>
      <p class="next-run-summary">
        <strong>{h.runProgress(run.progress.orders, run.progress.sent, run.progress.filled)}</strong>
      </p>
      {run.sent.length > 0 && (
        <ul class="next-run-orders" data-orders={run.sent.length}>
          {run.sent.map((child) => (
            <li key={child.id} data-side={child.side}>
              <span class={`side side-${child.side}`}>{t.order(child.side === "sell" ? "sell" : "buy", quantityText(child.requestedQuantity, locale), child.symbol)}</span>
              <span class="muted">{words[child.status]}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export function NextRunPanel(props: { model: WorkspaceModel; fundsVisible?: boolean }) {
  const { model } = props;
  const locale = model.locale;
  const t = nextRunText[locale];
  const shown: Amounts = amountsOf(props.fundsVisible ?? false, locale);
  const running = runningPreview(model);
  if (running) return <RunningPanel model={model} run={running} />;
  const preview = nextRunPreview(model);
  if (!preview) {
    const any = model.allocations.some((a) => a.brokerType === model.broker && a.enabled && a.allocationPercent > 0);
    return any ? (
      <section class="next-run" data-part="next-run" data-next-run="none">
        <p class="muted small">{t.noneScheduled}</p>
      </section>
    ) : null;
  }
  // The countdown moves every second with the workspace's other countdowns, as whole seconds
  // rounded up, as the schedule status counts them.
  const at = Date.parse(preview.at);
  const when = (now: number) =>
    preview.retryUntil
      ? t.retrying(newYorkTimeText(preview.retryUntil, locale))
      : t.at(newYorkTimeText(preview.at, locale), durationText(Math.max(0, Math.ceil((at - now) / 1000)), locale));
  const refused = preview.held !== null && preview.held.tone === "bad";
  const lapsed = preview.held?.cause === "signal_expires";
  const summary = preview.group ? groupSummary(preview.group, model, refused, shown) : lapsed ? { head: t.noSignalInForce } : null;
  const cause = preview.held;
  const held = cause ? { health: cause, sentence: healthSentence(cause, model) } : null;
  return (
    <section class="next-run" data-part="next-run" data-next-run={preview.orders.length > 0 ? "orders" : "none"} data-at={preview.at}>
      <header class="next-run-head">
        <strong>{t.title}</strong>
        <span class="next-run-when">
          <TimeText now={model.now} offsetMs={model.clockOffsetMs} render={when} />
        </span>
        <span class="next-run-names">{preview.allocations.map((a) => a.strategyName || a.strategyId).join(" · ")}</span>
        {model.busy.refreshingSignals && <span class="muted small">{t.refreshing}</span>}
      </header>
      {summary && (
        <p class="next-run-summary">
          <strong>{summary.head}</strong>
          {summary.detail && <span> · {summary.detail}</span>}
        </p>
      )}
      {summary?.leftOut && (
        <p class="next-run-left-out muted small" data-left-out>
          {summary.leftOut}
        </p>
      )}
      {preview.orders.length > 0 && (
        <ul class="next-run-orders" data-orders={preview.orders.length}>
          {preview.orders.map((o) => (
            <li key={`${o.side}:${o.symbol}`} data-side={o.side}>
              <span class={`side side-${o.side}`}>{t.order(o.side, quantityText(o.quantity, locale), o.symbol)}</span>
              <span class="muted" data-funds>
                {shown.money(o.notional)}
              </span>
            </li>
          ))}
        </ul>
      )}
      {preview.orders.length > 0 && <p class="muted small">{t.fromSignal}</p>}
      {held && (
        <p class={`next-run-held health-${held.health.tone}`} data-held={held.health.cause}>
          <Icon name="alert" size={13} />
          <span>{shown.mask(held.health.tone === "bad" ? t.willNotGo(held.sentence.cause) : t.mayNotGo(held.sentence.cause))}</span>
        </p>
      )}
    </section>
  );
}
