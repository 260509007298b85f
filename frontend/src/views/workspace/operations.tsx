// The operations panel: orders, history, risk and holdings, with the quote banner above them.
import { stoppedPartWay, stoppedRun } from "../../domain/health/stopped_run";
import { stoppedRunText } from "../../i18n/stopped_run";
import { stoppedWords } from "./stopped";
import { allocationHealth, healthSentence, heldRunLines } from "./health";
import { healthText } from "../../i18n/health";
import { useState } from "preact/hooks";
import { scheduleStatus } from "../../domain/scheduler/schedule";
import type { ExecutionIntent } from "../../domain/intents";
import type { PlanRow, RebalancePlan } from "../../domain/planner";
import { brokerLabel } from "../../domain/scheduler/tick";
import { slicingIssueText } from "../../domain/planner";
import type { Gate } from "../../domain/gates/gates";
import { intentStatusText, localizeGate, shellText, sideText, signalRefreshFailedText, workspaceText, type Locale } from "../../i18n";
import { Button, Facts, Icon, Notice, Segmented, StatusDot, Table, TimeText, type Column } from "../../ui";
import {
  amounts,
  brokerOrderStatusText,
  brokerSideText,
  brokerIntents,
  currentOutcome,
  externalOrders,
  gateGroups,
  holdingValue,
  signalManages,
  netLiquidationOf,
  orderGroups,
  outcomeMessageBody,
  outcomeWord,
  outcomeMessage,
  pacingText,
  QUOTE_STALE_SECONDS,
  percentText,
  quantityText,
  quoteAgeText,
  reconciledResult,
  scheduleLine,
  selectedStrategy,
  strategyName,
  leftOutOfEstimate,
  sessionLabel,
  shownChildStatus,
  type Amounts,
  type OrderGroup,
} from "./logic";
import { newYorkTimeText } from "../../ui/new_york_time";
import type { WorkspaceActions, WorkspaceModel } from "./model";

export type OperationsTab = "orders" | "history" | "risk" | "holdings";

export function OperationsPanel(props: { model: WorkspaceModel; actions: WorkspaceActions; tab?: OperationsTab; fundsVisible?: boolean }) {
  const { model, actions } = props;
  const shown = amounts(props.fundsVisible ?? false, model.locale);
  const w = workspaceText[model.locale];
  const [tab, setTab] = useState<OperationsTab>(props.tab ?? "orders");
  const allocations = model.allocations.filter((a) => a.brokerType === model.broker);
  const intents = brokerIntents(model.intents, model.broker, model.snapshot?.localAccountHash);
  const groups = gateGroups(model.gates);
  const positions = model.snapshot?.positions ?? [];
  const count = (n: number, always: boolean) => (always || n > 0 ? <span class="tab-count">{n}</span> : null);
  return (
    <section class="operations" data-part="operations">
      {model.quoteRecovery && <QuoteBanner model={model} actions={actions} />}
      <Segmented<OperationsTab>
        class="ops-tabs"
        label={w.orderPreview}
        value={tab}
        onChange={setTab}
        options={[
          { value: "orders", label: <>{w.orderPreview}{count(allocations.length, true)}</> },
          { value: "history", label: <>{w.orderHistory}{count(intents.length, false)}</> },
          { value: "risk", label: <>{w.riskChecks}{count(groups.attention.length, false)}</> },
          { value: "holdings", label: <>{w.holdings}{count(positions.length, true)}</> },
        ]}
      />
      <div class="ops-body" data-tab={tab}>
        {tab === "orders" && <OrdersTab model={model} amounts={shown} />}
        {tab === "history" && <HistoryTab model={model} intents={intents} amounts={shown} />}
        {tab === "risk" && <RiskTab model={model} actions={actions} amounts={shown} />}
        {tab === "holdings" && <HoldingsTab model={model} actions={actions} amounts={shown} />}
      </div>
    </section>
  );
}

function QuoteBanner(props: { model: WorkspaceModel; actions: WorkspaceActions }) {
  const { model } = props;
  const w = workspaceText[model.locale];
  const recovery = model.quoteRecovery!;
  // The device time the seconds to the next read were counted at.
  const madeAt = model.now - (model.clockOffsetMs ?? 0);
  const busy = model.busy.refreshingAccount;
  const closed = model.snapshot?.marketClock.session === "closed";
  return closed ? (
    <Notice
      kind="info"
      name="market-closed"
      title={w.marketClosedTitle}
      action={<Button small disabled={busy} onClick={() => props.actions.refreshAccount()}>{busy ? w.marketClosedRetrying : w.marketClosedRetryNow}</Button>}
    >
      <p>{w.marketClosedDetail}</p>
      <p>{w.marketClosedNoOrder} {w.marketClosedNextCheck}</p>
    </Notice>
  ) : (
    <Notice
      kind="warn"
      name="quote-recovering"
      title={recovery.degraded ? w.quoteDegradedTitle : w.quoteRecoveringTitle}
      action={<Button small disabled={busy} onClick={() => props.actions.refreshAccount()}>{busy ? w.quoteRetrying : w.quoteRetryNow}</Button>}
    >
      <p>{w.quoteRecoveringDetail}</p>
      <p>
        {w.quoteNoOrder}{" "}
        <TimeText now={madeAt} render={(deviceNow) => w.quoteNextRetry(Math.max(0, recovery.nextRetrySeconds - Math.floor((deviceNow - madeAt) / 1000)))} />
      </p>
    </Notice>
  );
}


function rowTrade(row: PlanRow, refused: boolean, locale: Locale): string {
  const t = shellText[locale];
  const w = workspaceText[locale];
  if (row.reason === "missing_quote") return `${row.symbol} · ${t.awaitingQuote}`;
  if (row.side === "hold" || row.quantity === 0) return `${row.symbol} · ${w.noChange}`;
  return `${refused ? t.notSubmittedPrefix : ""}${row.symbol} · ${sideText[locale][row.side]} ${quantityText(row.quantity, locale)}`;
}

function rowExplanation(row: PlanRow, model: WorkspaceModel, shown: Amounts): string {
  const t = shellText[model.locale];
  const locale = model.locale;
  switch (row.reason) {
    case "whole_share_rounding":
      return t.wholeShare;
    case "below_minimum_rebalance_notional":
      return t.belowMinimum(shown.money(row.suppressedNotional ?? Math.abs(row.targetNotional - row.currentNotional)), shown.money(model.riskLimits.minimumRebalanceNotional));
    case "within_drift":
      return t.belowDrift(t.shareCount(quantityText(Math.abs(row.targetQuantity - row.currentQuantity), locale)), model.riskLimits.driftPercent);
    case "missing_quote":
      return t.awaitingQuotesDetail;
    default:
      return row.orderType === "limit" ? t.limitEstimate(shown.money(row.notional), shown.price(row.limitPrice)) : t.delayedEstimate;
  }
}

// What keeps the preview from knowing the account: no connection, no snapshot yet, or a snapshot
// older than the quotes it was priced with may be.
function snapshotGap(model: Pick<WorkspaceModel, "snapshot" | "connected" | "broker" | "now" | "locale">): { head: string; detail: string; stale: boolean } | null {
  const t = shellText[model.locale];
  const broker = model.broker === "ibkr" ? "IBKR" : "Longbridge";
  if (!model.connected[model.broker]) return { head: t.noSnapshotDisconnected(broker), detail: t.noSnapshotDetail, stale: false };
  if (!model.snapshot) return { head: t.noSnapshotYet(broker), detail: t.noSnapshotDetail, stale: false };
  const fetched = Date.parse(model.snapshot.fetchedAt);
  if (!Number.isFinite(fetched) || model.now - fetched > QUOTE_STALE_SECONDS * 1000)
    return { head: t.snapshotStale(newYorkTimeText(model.snapshot.fetchedAt, model.locale)), detail: t.snapshotStaleDetail, stale: true };
  return null;
}

// The targets the group's estimate leaves out, with why, in one line; null when none is.
function leftOutLine(plan: RebalancePlan, model: WorkspaceModel, shown: Amounts): string | null {
  const t = shellText[model.locale];
  const items = leftOutOfEstimate(plan).map(({ symbol, reason }) =>
    reason === "below_minimum" ? t.leftOutReason.below_minimum(symbol, shown.money(model.riskLimits.minimumRebalanceNotional)) : t.leftOutReason[reason](symbol),
  );
  return items.length === 0 ? null : t.leftOut(items.join(model.locale === "en" ? "; " : "；"));
}

export function groupSummary(group: OrderGroup, model: WorkspaceModel, refused: boolean, shown: Amounts): { head: string; detail?: string; leftOut?: string } {
  const t = shellText[model.locale];
  const w = workspaceText[model.locale];
  const strategies = t.strategyCount(group.allocations.length);
  // A paused strategy keeps its frozen target; one that never had a signal has no target at all,
  // so the group cannot be said to be at it.
  const waiting = group.allocations.some((a) => !model.latestSignals[a.strategyId] && !model.adoptedSignals[a.strategyId]);
  if (waiting) return { head: `${strategies} · ${w.waitingForSignal}` };
  const missing = snapshotGap(model);
  if (missing && !missing.stale) return { head: `${strategies} · ${missing.head}`, detail: missing.detail };
  const plan = group.plan;
  const trades = plan.rows.filter((r) => r.side !== "hold" && r.quantity > 0);
  const leftOut = leftOutLine(plan, model, shown);
  if (trades.length > 0) {
    const gross = shown.money(plan.totalBuyNotional + plan.totalSellNotional);
    return {
      head: `${strategies} · ${refused ? t.unsubmittedPreviews(trades.length) : t.estimatedOrders(trades.length)}`,
      detail: `${gross} · ${t.childOrderCount(plan.childOrders.length)} · ${pacingText(plan.estimatedPacingSeconds)}`,
      ...(leftOut ? { leftOut } : {}),
    };
  }
  if (plan.rows.some((r) => r.reason === "missing_quote")) return { head: `${strategies} · ${t.awaitingQuotes}`, detail: t.awaitingQuotesDetail, ...(leftOut ? { leftOut } : {}) };
  // "At target" is a claim about the account: only a fresh snapshot of it can make it.
  if (missing) return { head: `${strategies} · ${missing.head}`, detail: missing.detail };
  return { head: `${strategies} · ${w.noChange}`, detail: w.portfolioAtTarget };
}

function OrdersTab(props: { model: WorkspaceModel; amounts: Amounts }) {
  const { model, amounts: shown } = props;
  const locale = model.locale;
  const w = workspaceText[locale];
  const t = shellText[locale];
  const groups = orderGroups(model);
  if (groups.length === 0) return <p class="empty-note">{w.noAllocations}</p>;
  const net = netLiquidationOf(model.snapshot);
  return (
    <div class="order-groups">
      {groups.map((group, index) => {
        const first = group.allocations[0]!;
        // A later group is planned on the account the earlier groups' estimated orders would
        // leave, whether or not those run: its holdings are a projection, not the account.
        const projected = groups.slice(0, index).some((g) => g.plan.rows.some((r) => r.side !== "hold" && r.quantity > 0));
        const status = scheduleStatus(group.time, group.session, model.lastBoundaries[first.strategyId], model.now);
        const outcome = currentOutcome(model.outcomes, model.broker, first.strategyId, status);
        const lineAt = (now: number) => {
          const at = scheduleStatus(group.time, group.session, model.lastBoundaries[first.strategyId], now);
          return scheduleLine(at, currentOutcome(model.outcomes, model.broker, first.strategyId, at), locale);
        };
        // A signal that lapses before the instant sends nothing: its rows are previews, not orders.
        const lapse = outcome ? undefined : group.allocations.map((a) => allocationHealth(model, a)).find((h) => h.cause === "signal_expires");
        const refused = outcome?.status === "blocked" || outcome?.status === "skipped" || !!lapse;
        const estimate = groupSummary(group, model, refused, shown);
        const summary = lapse ? { head: estimate.head, detail: healthSentence(lapse, model).cause } : estimate;
        return (
          <section class="order-group" key={`${group.session}|${group.time}`} data-group={`${group.session}|${group.time}`}>
            <header class="group-head">
              <span class="group-when">
                <strong>{sessionLabel(group.session, locale)}</strong> {group.time} ET
              </span>
              <span class="group-line">
                <TimeText now={model.now} offsetMs={model.clockOffsetMs} render={lineAt} />
              </span>
            </header>
            <p class="group-summary">
              <strong>{summary.head}</strong>
              {summary.detail && <span> · {summary.detail}</span>}
            </p>
            {summary.leftOut && (
              <p class="group-left-out muted small" data-left-out>
                {summary.leftOut}
              </p>
            )}
            {outcome && (
              <p class={`group-outcome outcome-${outcome.status}`}>
                {t.outcome[outcomeWord(outcome)]} · {shown.mask(outcomeMessageBody(outcomeMessage(outcome, locale)))}
              </p>
            )}
            {group.plan.slicingIssue && <Notice kind="warn">{slicingIssueText(group.plan.slicingIssue)}</Notice>}
            <div class="group-strategies">
              {group.allocations.map((a) => {
                const signal = model.latestSignals[a.strategyId] ?? model.adoptedSignals[a.strategyId];
                const capital = ((net * a.allocationPercent) / 100) * (1 - model.riskLimits.cashBufferPercent / 100);
                return (
                  <div class="group-strategy" key={a.strategyId}>
                    <div class="gs-head">
                      <span class="gs-name">{selectedStrategy(model.catalog, a).name}</span>
                      <span class="gs-pct">{percentText(a.allocationPercent)}</span>
                      <span class="gs-capital" data-funds>
                        {w.strategyCapital} {model.snapshot ? shown.money(capital) : "--"}
                      </span>
                    </div>
                    {group.latestOnly.has(a.strategyId) && <span class="tag">{w.latestTargetPreview}</span>}
                    {!signal ? (
                      <p class="muted small">{w.waitingForSignalDetail}</p>
                    ) : signal.targetPositions.length === 0 ? (
                      <p class="small">{w.cashTarget} 100.0%</p>
                    ) : (
                      <ul class="gs-targets">
                        {signal.targetPositions.map((p) => {
                          const quote = model.snapshot?.quotes.find((q) => q.symbol === p.symbol);
                          const amount = capital * p.weight;
                          return (
                            <li key={p.symbol}>
                              <span class="sym">{p.symbol}</span>
                              <span>{(p.weight * 100).toFixed(1)}%</span>
                              <span class="num" data-funds>{model.snapshot ? shown.money(amount) : "--"}</span>
                              <span class="num">{quote && quote.price > 0 && model.snapshot ? t.shareCount(quantityText(Math.floor(amount / quote.price), locale)) : "--"}</span>
                            </li>
                          );
                        })}
                      </ul>
                    )}
                  </div>
                );
              })}
            </div>
            {projected && group.plan.rows.length > 0 && <p class="muted small projection-note" data-note="projection">{t.projectedHoldingNote}</p>}
            <PlanRows plan={group.plan} model={model} refused={refused} amounts={shown} projected={projected} />
          </section>
        );
      })}
    </div>
  );
}

function PlanRows(props: { plan: RebalancePlan; model: WorkspaceModel; refused: boolean; amounts: Amounts; projected: boolean }) {
  const { model, amounts: shown } = props;
  const locale = model.locale;
  const w = workspaceText[locale];
  const t = shellText[locale];
  const net = netLiquidationOf(model.snapshot);
  if (props.plan.rows.length === 0) return null;
  const columns: Column<PlanRow>[] = [
    { key: "symbol", label: w.symbol, cell: (r) => <span class="sym">{r.symbol}</span> },
    {
      key: "holding",
      label: props.projected ? t.projectedHolding : w.currentHolding,
      cell: (r) => {
        const quote = model.snapshot?.quotes.find((q) => q.symbol === r.symbol);
        return (
          <div class="cell-stack">
            <span>
              {quantityText(r.currentQuantity, locale)} · {shown.money(r.currentNotional)} · {net > 0 ? percentText((r.currentNotional / net) * 100) : "--"}
            </span>
            <span class="muted small">
              <TimeText now={model.now} offsetMs={model.clockOffsetMs} render={(now) => shown.mask(quoteAgeText(quote, now, locale))} />
            </span>
          </div>
        );
      },
    },
    {
      key: "target",
      label: w.combinedTarget,
      cell: (r) => (
        <div class="cell-stack">
          <span>{quantityText(r.targetQuantity, locale)}</span>
          <span class="muted small">{r.strategyContributions.length > 1 ? t.combinedStrategies(r.strategyContributions.length) : t.accountLevelTarget}</span>
        </div>
      ),
    },
    {
      key: "trade",
      label: w.orderPreview,
      cell: (r) => (
        <div class="cell-stack">
          <span class={`trade trade-${r.side}`}>{rowTrade(r, props.refused, locale)}</span>
          <span class="muted small wrap">{rowExplanation(r, model, shown)}</span>
        </div>
      ),
    },
  ];
  return <Table name="plan-rows" columns={columns} rows={props.plan.rows} rowKey={(r) => r.symbol} />;
}

function HistoryTab(props: { model: WorkspaceModel; intents: ExecutionIntent[]; amounts: Amounts }) {
  const { model, intents } = props;
  const locale = model.locale;
  const w = workspaceText[locale];
  const ext = externalOrders(model.snapshot, model.intents);
  return (
    <div class="history">
      <p class="muted small">{w.localHistoryNote(brokerLabel(model.broker))}</p>
      {intents.length === 0 ? (
        <p class="empty-note">{w.noOrderHistory}</p>
      ) : (
        intents.map((intent) => <Batch key={intent.id} intent={intent} locale={locale} amounts={props.amounts} mendedAt={stoppedNextRun(model, intents, intent)} />)
      )}
      {ext.length > 0 && (
        <section class="external-orders">
          <h4 class="sub-head">{w.externalOrders}</h4>
          <Table
            name="external-orders"
            rows={ext}
            rowKey={(o) => String(o.orderId)}
            columns={[
              { key: "id", label: shellText[locale].columns.brokerId(brokerLabel(model.broker)), cell: (o) => String(o.orderId) },
              { key: "symbol", label: w.symbol, cell: (o) => <span class="sym">{o.symbol}</span> },
              { key: "side", label: shellText[locale].columns.side, cell: (o) => brokerSideText(o.side, locale) },
              { key: "qty", label: w.qty, numeric: true, cell: (o) => quantityText(o.quantity, locale) },
              { key: "limit", label: shellText[locale].columns.limit, numeric: true, cell: (o) => (o.limitPrice > 0 ? props.amounts.price(o.limitPrice) : "--") },
              { key: "status", label: shellText[locale].columns.status, cell: (o) => brokerOrderStatusText(o.status, locale) },
            ]}
          />
        </section>
      )}
    </div>
  );
}

// A batch that stopped part-way and is its strategies' latest: the next run that rebalances the rest.
function stoppedNextRun(model: WorkspaceModel, intents: readonly ExecutionIntent[], intent: ExecutionIntent): string | undefined {
  if (!stoppedPartWay(intent)) return undefined;
  const mine = new Set(intent.strategyContributions.map((c) => c.strategyId));
  const index = intents.indexOf(intent);
  if (intents.slice(0, index).some((i) => i.strategyContributions.some((c) => mine.has(c.strategyId)))) return undefined;
  const allocation = model.allocations.find((a) => a.brokerType === intent.brokerType && a.enabled && mine.has(a.strategyId));
  return allocation ? allocationHealth(model, allocation).nextAttemptAt : undefined;
}

function Batch(props: { intent: ExecutionIntent; locale: Locale; amounts: Amounts; mendedAt?: string | undefined }) {
  const { intent, locale } = props;
  const w = workspaceText[locale];
  const t = shellText[locale];
  const broker = brokerLabel(intent.brokerType);
  const [open, setOpen] = useState(false);
  // A child of unknown outcome without an order id may or may not have reached the broker.
  const submitted = intent.children.filter((c) => {
    const shown = shownChildStatus(intent, c);
    return shown !== "planned" && shown !== "not_submitted" && !(shown === "unknown" && c.brokerOrderId === undefined);
  }).length;
  const notSubmitted = intent.children.filter((c) => shownChildStatus(intent, c) === "not_submitted").length;
  const names = intent.strategyContributions.map((c) => c.strategyName).join(" · ");
  const result = reconciledResult(intent);
  // Orders sent and the run short of its targets: stopped part-way, not a failure that sent nothing.
  const stopped = stoppedPartWay(intent) ? stoppedRun(intent, null) : null;
  const s = stoppedRunText[locale];
  const tone = intent.status === "filled" || (intent.status === "reconciled" && result?.kind !== "unknown") ? "good" : stopped ? "warn" : intent.status === "failed" ? "bad" : "warn";
  return (
    <article class={`batch ${open ? "is-open" : ""}`} data-intent={intent.id} data-status={intent.status} data-stopped={stopped ? `${stopped.filled}/${stopped.orders}` : undefined}>
      <button type="button" class="batch-head" aria-expanded={open} onClick={() => setOpen(!open)}>
        <Icon name="chevron" size={12} class="icon chevron" />
        <span class="batch-time">{newYorkTimeText(intent.startedAt, locale)}</span>
        <span class="batch-names">{names}</span>
        <span class="batch-count" title={w.submittedChildren}>
          {submitted} / {intent.children.length}
        </span>
        <StatusDot tone={tone}>{stopped ? s.historyStatus(stopped.filled, stopped.orders) : intentStatusText[locale][intent.status]}</StatusDot>
      </button>
      {stopped && (
        <p class="batch-stopped muted small" data-stopped-detail>
          {s.historyDetail(stoppedWords(stopped, locale).filled)}
          {props.mendedAt && `${locale === "en" ? " " : ""}${s.mends(newYorkTimeText(props.mendedAt, locale))}`}
        </p>
      )}
      {open && (
        <div class="batch-body">
          {result && (
            <Notice kind={result.kind === "filled" || result.kind === "position" ? "good" : result.kind === "unknown" ? "warn" : "info"} title={t.result[`${result.kind}Title`]} name={`result-${result.kind}`}>
              <p>
                {result.kind === "filled" || result.kind === "partial"
                  ? t.result[result.kind](broker, `${result.filled}/${result.requested}`)
                  : t.result[result.kind](broker)}
              </p>
            </Notice>
          )}
          <Facts
            class="facts-grid"
            items={[
              [w.plannedSellChildren, intent.children.filter((c) => c.side === "sell").length],
              [w.plannedBuyChildren, intent.children.filter((c) => c.side === "buy").length],
              [w.submittedChildren, submitted],
              [w.notSubmittedChildren, notSubmitted],
              [w.plannedGrossNotional, props.amounts.money(intent.totalBuyNotional + intent.totalSellNotional)],
              [w.childInterval, `${intent.riskSnapshot.childOrderIntervalSeconds}s`],
              [w.executionSession, sessionLabel(intent.executionSession, locale)],
            ]}
          />
          {notSubmitted > 0 && <p class="muted small">{w.notSubmittedChildrenDetail(broker)}</p>}
          <Table
            name="children"
            rows={intent.children}
            rowKey={(c) => c.id}
            empty={w.noChildren}
            columns={[
              { key: "n", label: t.columns.number, numeric: true, cell: (c) => c.sequence },
              { key: "symbol", label: w.symbol, cell: (c) => <span class="sym">{c.symbol}</span> },
              { key: "side", label: t.columns.side, cell: (c) => (c.side === "buy" || c.side === "sell" ? sideText[locale][c.side] : c.side) },
              { key: "qty", label: t.columns.quantity, numeric: true, cell: (c) => quantityText(c.requestedQuantity, locale) },
              { key: "filled", label: t.columns.filled, numeric: true, cell: (c) => quantityText(c.filledQuantity, locale) },
              { key: "type", label: t.columns.type, cell: (c) => (c.orderType === "limit" || c.orderType === "LMT" ? "LMT" : "MKT") },
              { key: "limit", label: t.columns.limit, numeric: true, cell: (c) => (c.limitPrice > 0 ? props.amounts.price(c.limitPrice) : "--") },
              { key: "avg", label: t.columns.average, numeric: true, cell: (c) => (c.averageFillPrice > 0 ? props.amounts.price(c.averageFillPrice) : "--") },
              { key: "route", label: w.route, cell: (c) => c.route ?? "--" },
              { key: "contract", label: w.contract, cell: (c) => (c.contractId ? String(c.contractId) : "--") },
              { key: "status", label: t.columns.status, cell: (c) => <span class={`child-status cs-${shownChildStatus(intent, c)}`}>{t.childStatus[shownChildStatus(intent, c)]}</span> },
              { key: "id", label: t.columns.brokerId(broker), cell: (c) => (c.brokerOrderId !== undefined ? String(c.brokerOrderId) : "--") },
            ]}
          />
        </div>
      )}
    </article>
  );
}

// A gate as the risk tab shows it: in the page's language (the same translation the local risk
// view uses), a failing signal gate naming the strategies whose refresh failed, and its amounts
// hidden with the funds.
function shownGate(gate: Gate, model: WorkspaceModel, shown: Amounts): Gate {
  const localized = localizeGate(gate, model.locale);
  const issues = Object.entries(model.signalIssues);
  const detail =
    gate.id === "signal" && gate.status === "fail" && issues.length > 0
      ? signalRefreshFailedText(
          issues.map(([id, issue]) => ({ strategyName: strategyName(model, id), message: issue.message, status: issue.status ?? null })),
          model.locale,
        )
      : localized.detail;
  return { ...localized, detail: shown.mask(detail) };
}

function RiskTab(props: { model: WorkspaceModel; actions: WorkspaceActions; amounts: Amounts }) {
  const { model, actions } = props;
  const w = workspaceText[model.locale];
  const { attention, automatic, passed } = gateGroups(model.gates);
  const [showPassed, setShowPassed] = useState(false);
  const open = (id: string) => (id === "allocation" || id === "notional" ? actions.openRiskSettings : id === "broker" ? actions.openBrokerSettings : null);
  const show = (gate: Gate) => shownGate(gate, model, props.amounts);
  const held = heldRunLines(model);
  return (
    <div class="risk">
      <h4 class="sub-head">{w.attentionChecks}</h4>
      {attention.length === 0 && held.length > 0 ? (
        // Nothing to configure, yet a strategy's next run will not go: never a green "ready".
        <Notice kind="warn" title={healthText[model.locale].heldTitle} name="runs-held">
          {held.map((line) => (
            <p key={line}>{props.amounts.mask(line)}</p>
          ))}
        </Notice>
      ) : attention.length === 0 ? (
        <Notice kind="good" title={w.setupReady} name="setup-ready">
          <p>{w.setupReadyDetail}</p>
        </Notice>
      ) : (
        <ul class="gate-list">
          {attention.map(show).map((gate) => {
            const action = open(gate.id);
            return (
              <li key={gate.id} class={`gate gate-${gate.status}`} data-gate={gate.id}>
                <StatusDot tone={gate.status === "fail" ? "bad" : "warn"}>{gate.label}</StatusDot>
                {action ? (
                  <Button small kind="ghost" icon={<Icon name="chevron" size={12} />} onClick={() => action()}>
                    {gate.detail}
                  </Button>
                ) : (
                  <span class="gate-detail">{gate.detail}</span>
                )}
              </li>
            );
          })}
        </ul>
      )}
      <h4 class="sub-head">{w.automaticChecks}</h4>
      <p class="muted small">{w.automaticChecksDetail}</p>
      <ul class="gate-list">
        {automatic.map(show).map((gate) => (
          <li key={gate.id} class={`gate gate-${gate.status}`} data-gate={gate.id}>
            <StatusDot tone="warn">{gate.label}</StatusDot>
            <span class="gate-detail">{gate.detail}</span>
          </li>
        ))}
      </ul>
      <button type="button" class="collapse-head" aria-expanded={showPassed} onClick={() => setShowPassed(!showPassed)}>
        <Icon name="chevron" size={12} class="icon chevron" />
        {w.passedChecks} <span class="tab-count">{passed.length}</span>
      </button>
      {showPassed && (
        <ul class="gate-list">
          {passed.map(show).map((gate) => (
            <li key={gate.id} class="gate gate-pass" data-gate={gate.id}>
              <StatusDot tone="good">{gate.label}</StatusDot>
              <span class="gate-detail">{gate.detail}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

function HoldingsTab(props: { model: WorkspaceModel; actions: WorkspaceActions; amounts: Amounts }) {
  const { model, actions, amounts: shown } = props;
  const locale = model.locale;
  const w = workspaceText[locale];
  const t = shellText[locale];
  const snapshot = model.snapshot;
  const net = netLiquidationOf(snapshot);
  const busy = model.busy.refreshingAccount;
  // A symbol among a signal's targets is the strategy's, whatever its allowlist says.
  const adoptedAllows = (symbol: string) => Object.values(model.adoptedSignals).some((s) => signalManages(s, symbol));
  const latestAllows = (symbol: string) => Object.values(model.latestSignals).some((s) => signalManages(s, symbol));
  return (
    <div class="holdings">
      <div class="holdings-head">
        <span class="muted small">{w.holdingsDetail}</span>
        <span class="muted small">{snapshot ? w.positionsUpdatedAt(newYorkTimeText(snapshot.fetchedAt, locale)) : ""}</span>
        <Button small icon={<Icon name="refresh" />} disabled={!model.connected[model.broker] || busy} onClick={() => actions.refreshAccount()}>
          {busy ? w.refreshingPositions : w.refreshPositions}
        </Button>
      </div>
      {snapshot && (
        <Table
          name="holdings"
          rows={snapshot.positions}
          rowKey={(p) => p.symbol}
          empty={w.noPositions}
          columns={[
            { key: "symbol", label: w.symbol, cell: (p) => <span class="sym">{p.symbol}</span> },
            { key: "qty", label: w.qty, numeric: true, cell: (p) => quantityText(p.quantity, locale) },
            { key: "avg", label: w.avgCost, numeric: true, cell: (p) => shown.price(p.averageCost) },
            {
              key: "value",
              label: t.columns.value,
              numeric: true,
              cell: (p) => {
                const v = holdingValue(p, snapshot);
                if (v.kind === "none") return "--";
                const note = v.kind === "ibkr" ? t.brokerValuation(brokerLabel(model.broker)) : v.kind === "last_quote" ? t.quoteValuation : null;
                const at = v.kind === "ibkr" ? v.asOf : v.kind === "last_quote" ? v.asOf : null;
                return (
                  <div class="cell-stack">
                    <span data-funds>{shown.money(v.value)}</span>
                    {note && <span class="muted small">{at ? `${note} · ${newYorkTimeText(at, locale)}` : note}</span>}
                  </div>
                );
              },
            },
            {
              key: "weight",
              label: w.accountWeight,
              numeric: true,
              cell: (p) => {
                const v = holdingValue(p, snapshot);
                return v.kind === "none" || net <= 0 ? "--" : percentText((v.value / net) * 100);
              },
            },
            {
              key: "scope",
              label: t.columns.scope,
              cell: (p) => {
                const managed = adoptedAllows(p.symbol) || latestAllows(p.symbol);
                if (!managed) return <span class="muted">{w.outsideStrategyUniverse}</span>;
                const row = model.plan?.rows.find((r) => r.symbol === p.symbol);
                if (adoptedAllows(p.symbol) && row)
                  return (
                    <div class="cell-stack">
                      <span>{w.managedSymbol}</span>
                      <span class="muted small">
                        {w.combinedTarget} {quantityText(row.targetQuantity, locale)} · {row.side === "hold" || row.quantity === 0 ? w.noChange : `${sideText[locale][row.side]} ${quantityText(row.quantity, locale)}`}
                      </span>
                    </div>
                  );
                if (!adoptedAllows(p.symbol))
                  return (
                    <div class="cell-stack">
                      <span>{w.managedSymbol}</span>
                      <span class="muted small">{w.waitingExecutableSignal}</span>
                    </div>
                  );
                return <span>{w.managedSymbol}</span>;
              },
            },
          ]}
        />
      )}
      <p class="muted small">{w.positionsAutoRefresh}</p>
    </div>
  );
}
