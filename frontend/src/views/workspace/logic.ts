// The workspace's rules as plain functions: what each card, line, tab and dialog shows.
import { stoppedRunText } from "../../i18n/stopped_run";
import type { BrokerType } from "../../domain/broker";
import type { Gate } from "../../domain/gates/gates";
import { RECHECKED_BEFORE_SUBMISSION } from "../../domain/gates/gates";
import { INTENT_MESSAGES, type ExecutionIntent, type IntentChild } from "../../domain/intents";
import type { ScheduleStatus } from "../../domain/scheduler/schedule";
import { planRebalance, type RebalancePlan, type RiskLimits } from "../../domain/planner";
import type { VerifiedSignal } from "../../domain/signals";
import { codeUnitCompare, madeOnFirstUse, normalSymbol } from "../../domain/text";
import { shellText, sideText, workspaceText, type Locale } from "../../i18n";
import { healthText } from "../../i18n/health";
import { storedOutcomeMessage } from "../../i18n/gates";
import { shownText } from "../../i18n/stored_text";
import { remainingPercent } from "../../state/operations";
import { newYorkTimeText } from "../../ui/new_york_time";
import type { Allocation, AutomaticRunOutcome } from "../../state/local_state";
import type { ExecutionSession } from "../../domain/scheduler/inputs";
import { isScheduledTimeValid } from "../../domain/scheduler/schedule";
import type { SignalIssue, WorkspaceSession, WorkspaceSnapshot, WorkspaceStrategy } from "./model";

export const HIDDEN_AMOUNT = "••••";

// Every dollar figure inside a composed text (a gate's detail, an outcome's message, a quote):
// amounts and prices alike, since a count of shares times a price is an amount.
const DOLLARS_IN_TEXT = /-?\$\d[\d,]*(?:\.\d+)?/g;

// How the workspace writes money while the funds are shown or hidden.
export interface Amounts {
  visible: boolean;
  money(value: number | null | undefined): string;
  price(value: number): string;
  mask(text: string): string;
}

export function amounts(visible: boolean, locale: Locale): Amounts {
  return visible
    ? { visible, money: (value) => moneyText(value, locale), price: (value) => priceText(value, locale), mask: (text) => text }
    : { visible, money: () => HIDDEN_AMOUNT, price: () => HIDDEN_AMOUNT, mask: (text) => text.replace(DOLLARS_IN_TEXT, HIDDEN_AMOUNT) };
}

export function percentText(value: number): string {
  if (!Number.isFinite(value)) return "--";
  const digits = value !== 0 && Math.abs(value) < 0.1 ? 2 : 1;
  return `${value.toFixed(digits)}%`;
}

// Amounts are US dollars in both languages, written "$1,234" as a US account statement does.
const WHOLE_DOLLARS = madeOnFirstUse(() => new Intl.NumberFormat("en-US", { style: "currency", currency: "USD", maximumFractionDigits: 0, minimumFractionDigits: 0 }));
const CENTS = madeOnFirstUse(() => new Intl.NumberFormat("en-US", { style: "currency", currency: "USD", minimumFractionDigits: 2, maximumFractionDigits: 2 }));

export function moneyText(value: number | null | undefined, _locale?: Locale): string {
  if (typeof value !== "number" || !Number.isFinite(value)) return "--";
  return WHOLE_DOLLARS().format(value);
}

// The cushion, a ratio of the net liquidation, as a percentage with one decimal.
export function cushionText(value: number | null | undefined): string {
  return typeof value === "number" && Number.isFinite(value) ? `${(value * 100).toFixed(1)}%` : "--";
}

export function priceText(value: number, _locale?: Locale): string {
  return CENTS().format(value);
}

export const SESSION_KEYS = { pre_market: "sessionPreMarket", regular: "sessionRegular", after_hours: "sessionAfterHours", overnight: "sessionOvernight" } as const;

export function sessionLabel(session: string, locale: Locale): string {
  const key = SESSION_KEYS[session as keyof typeof SESSION_KEYS];
  return key ? workspaceText[locale][key] : session;
}

const QUANTITIES: Partial<Record<Locale, Intl.NumberFormat>> = {};

export function quantityText(value: number, locale: Locale): string {
  return (QUANTITIES[locale] ??= new Intl.NumberFormat(locale, { maximumFractionDigits: 6 })).format(value);
}

// The two largest units among days, hours, minutes and seconds; the second dropped when zero.
export function durationText(totalSeconds: number, locale: Locale): string {
  const u = shellText[locale].units;
  const s = Math.max(0, Math.floor(totalSeconds));
  const parts: Array<[number, string]> = [
    [Math.floor(s / 86400), u.d],
    [Math.floor((s % 86400) / 3600), u.h],
    [Math.floor((s % 3600) / 60), u.m],
    [s % 60, u.s],
  ];
  const first = parts.findIndex(([n]) => n > 0);
  if (first < 0) return `0${u.s}`;
  const shown = [parts[first]];
  const second = parts[first + 1];
  if (second && second[0] > 0) shown.push(second);
  return shown.map(([n, unit]) => `${n}${unit}`).join(u.gap);
}

// ---- schedule line ---------------------------------------------------------------------------

const OUTCOME_STATES = new Set(["active_window", "completed_today", "missed_today"]);

export function currentOutcome(
  outcomes: readonly AutomaticRunOutcome[],
  broker: BrokerType,
  strategyId: string,
  status: ScheduleStatus,
): AutomaticRunOutcome | null {
  if (!OUTCOME_STATES.has(status.state)) return null;
  const key = `${strategyId}@${status.currentBoundaryId}`;
  return outcomes.find((o) => o.brokerType === broker && o.boundaryIds.includes(key)) ?? null;
}

// The word an outcome is shown with. An outcome ended by a gate (no signal, no safety switch
// state) is recorded as "skipped" like a missed instant, but no window was missed: it reads as
// not executed. Only the scheduler's own record of a passed instant (gate "schedule") is a miss.
export type OutcomeWord = AutomaticRunOutcome["status"];

export function outcomeWord(outcome: Pick<AutomaticRunOutcome, "status" | "gateIds">): OutcomeWord {
  return outcome.status === "skipped" && !outcome.gateIds.includes("schedule") ? "blocked" : outcome.status;
}

export function scheduleLine(status: ScheduleStatus, outcome: AutomaticRunOutcome | null, locale: Locale): string {
  const t = shellText[locale];
  if (outcome) {
    const at = newYorkTimeText(outcome.recordedAt, locale);
    if (outcome.status === "skipped") return t.skippedLine(newYorkTimeText(status.currentBoundaryId, locale), at);
    return `${t.outcome[outcome.status]} · ${at}`;
  }
  const next = newYorkTimeText(status.nextScheduledAt, locale);
  const duration = durationText(status.secondsUntilNext, locale);
  switch (status.state) {
    case "active_window":
      return t.schedule.active_window(newYorkTimeText(status.graceEndsAt, locale));
    case "completed_today":
      return t.schedule.completed_today(next);
    case "missed_today":
      return t.schedule.missed_today(status.todayScheduledAt ? newYorkTimeText(status.todayScheduledAt, locale) : "--", next);
    case "scheduled_today":
      return t.schedule.scheduled_today(next, duration);
    case "next_trading_day":
      return t.schedule.next_trading_day(next, duration);
  }
}

// ---- strategy card ---------------------------------------------------------------------------

export type CardStatusKey =
  | "paused"
  | "strategyRunning"
  | "signalAccessDenied"
  | "signalPaused"
  | "signalRevoked"
  | "signalExpired"
  | "signalReady"
  | "noPublishedSignal"
  | "signalUnavailable"
  | "signalInvalidTarget"
  | "signalServiceDown"
  | "signalLoadFailed"
  | "signalLoading";

export interface CardStatus {
  key: CardStatusKey | "sessionExpired" | "signedOut" | "nextRunHeld" | "runningNow" | "stoppedPartWay";
  label: string;
  detail: string;
  tone: "good" | "warn" | "bad" | "idle";
}

function targetsText(signal: VerifiedSignal, locale: Locale): string {
  const parts = signal.targetPositions.map((p) => `${p.symbol} ${(p.weight * 100).toFixed(1)}%`);
  if (signal.cashWeight > 0) parts.push(`${workspaceText[locale].cashTarget} ${(signal.cashWeight * 100).toFixed(1)}%`);
  return parts.join(" · ");
}

export function cardStatus(input: {
  allocation: Allocation;
  strategy: WorkspaceStrategy;
  signal: VerifiedSignal | undefined;
  issue: SignalIssue | undefined;
  now: number;
  locale: Locale;
  session?: WorkspaceSession;
  // The tone of the strategy's health line: "Running automatically" only when its next run goes.
  health?: "good" | "warn" | "bad";
  // While its run executes: its orders so far, in words.
  running?: string;
  // Its last run stopped part-way; the next one rebalances the rest.
  stopped?: boolean;
}): CardStatus {
  const w = workspaceText[input.locale];
  const t = shellText[input.locale];
  const { allocation, strategy, signal, issue } = input;
  const status = (key: CardStatusKey, detail: string, tone: CardStatus["tone"]): CardStatus => ({ key, label: w[key], detail, tone });
  if (allocation.paused) return status("paused", w.pausedLocalDetail, "warn");
  // Without a session the service lists no strategy, so every one would read as not entitled.
  if (input.session === "expired") return { key: "sessionExpired", label: t.sessionExpired, detail: t.sessionExpiredDetail, tone: "bad" };
  if (input.session === "signed_out") return { key: "signedOut", label: t.signedOut, detail: t.signedOutDetail, tone: "bad" };
  if (input.running !== undefined) return { key: "runningNow", label: healthText[input.locale].runningLabel, detail: input.running, tone: "good" };
  if (allocation.automationEnabled && strategy.executionAvailable && !issue && !signal?.revoked) {
    if (input.stopped) return { key: "stoppedPartWay", label: stoppedRunText[input.locale].label, detail: w.strategyRunningDetail(allocation.scheduledTime || "10:05"), tone: "warn" };
    if (input.health === "warn" || input.health === "bad") {
      const h = healthText[input.locale];
      return { key: "nextRunHeld", label: input.health === "bad" ? h.heldStatus : h.heldStatusWarn, detail: w.strategyRunningDetail(allocation.scheduledTime || "10:05"), tone: input.health };
    }
    return status("strategyRunning", w.strategyRunningDetail(allocation.scheduledTime || "10:05"), "good");
  }
  if (!strategy.executionAvailable) {
    if (strategy.accessSource === "public_research" || strategy.reason === "missing_from_current_entitlements") return status("signalAccessDenied", w.signalAccessDeniedDetail, "bad");
    return status("signalPaused", w.disabledDetail, "bad");
  }
  if (signal?.revoked) return status("signalRevoked", w.signalRevokedDetail, "bad");
  if (signal && !(Date.parse(signal.expiresAt ?? "") > input.now)) return status("signalExpired", w.signalExpiredDetail, "warn");
  if (signal) return status("signalReady", w.signalReadyDetail(targetsText(signal, input.locale)), "good");
  if (issue) {
    const code = issue.status ?? 0;
    if (code === 404 || code === 409) return status("noPublishedSignal", w.noPublishedSignalDetail, "warn");
    if (code === 403) return status("signalAccessDenied", w.signalAccessDeniedDetail, "bad");
    if (code === 410) return status("signalUnavailable", w.signalUnavailableDetail, "warn");
    if (code === 423) return status("signalPaused", w.signalPausedDetail, "bad");
    if (code === 422) return status("signalInvalidTarget", w.signalInvalidTargetDetail, "bad");
    if (code >= 500) return status("signalServiceDown", `${w.signalServiceDownDetail} ${issue.message}`, "bad");
    return status("signalLoadFailed", w.signalLoadFailedDetail, "bad");
  }
  return status("signalLoading", w.loadingDetail, "idle");
}

export type RunningIndicator = "paused" | "failed" | "waiting" | "running";

export function runningIndicator(
  allocation: Allocation,
  strategy: WorkspaceStrategy,
  signal: VerifiedSignal | undefined,
  issue: SignalIssue | undefined,
  health?: "good" | "warn" | "bad",
): RunningIndicator {
  if (allocation.paused) return "paused";
  if (!strategy.executionAvailable || signal?.revoked || (issue && (issue.status ?? 0) < 500) || health === "bad") return "failed";
  if (issue || !signal || health === "warn") return "waiting";
  return "running";
}

// The service's entry for an allocated strategy, or a placeholder when the service no longer lists it.
export function selectedStrategy(catalog: readonly WorkspaceStrategy[], allocation: Allocation): WorkspaceStrategy {
  return (
    catalog.find((s) => s.strategyId === allocation.strategyId) ?? {
      strategyId: allocation.strategyId,
      name: allocation.strategyName || allocation.strategyId,
      executionAvailable: false,
      reason: "missing_from_current_entitlements",
    }
  );
}

// The day trades left, as the broker gives them; a broker that does not say ("Unknown", the
// Longbridge snapshot's value, or nothing) shows the page's "--" as any missing value does.
export function dayTradesText(value: string | null | undefined): string {
  const text = (value ?? "").trim();
  return text === "" || text.toLowerCase() === "unknown" ? "--" : text;
}

// A strategy as the user knows it: the service's name, else the allocation's, else its id.
export function strategyName(model: { catalog: readonly WorkspaceStrategy[]; allocations: readonly Allocation[] }, strategyId: string): string {
  return model.catalog.find((s) => s.strategyId === strategyId)?.name ?? (model.allocations.find((a) => a.strategyId === strategyId)?.strategyName || strategyId);
}

export type LeftOutReason = "no_quote" | "below_minimum" | "share_above_target";

// The symbols an estimate places no order for although the account is not at their target, and
// why: a quote not read yet, a trade under the minimum, or a target smaller than one share.
export function leftOutOfEstimate(plan: Pick<RebalancePlan, "rows">): Array<{ symbol: string; reason: LeftOutReason }> {
  const out: Array<{ symbol: string; reason: LeftOutReason }> = [];
  for (const row of plan.rows) {
    if (row.reason === "missing_quote" && (row.targetNotional > 0 || row.currentQuantity > 0)) out.push({ symbol: row.symbol, reason: "no_quote" });
    else if (row.reason === "below_minimum_rebalance_notional") out.push({ symbol: row.symbol, reason: "below_minimum" });
    else if (row.reason === "whole_share_rounding" && row.targetNotional > 0 && row.targetQuantity === 0 && row.currentQuantity < 1) out.push({ symbol: row.symbol, reason: "share_above_target" });
  }
  return out;
}

// Bounds of the card's inline allocation field.
export function allocationFieldMax(allocations: readonly Allocation[], broker: BrokerType, strategyId: string): number {
  return Math.max(0.01, remainingPercent(allocations, broker, strategyId));
}

// ---- deploy dialog -----------------------------------------------------------------------------

export type SessionChoice = ExecutionSession | "regular_pre_close";

export interface DeployDraft {
  strategyId: string | null;
  broker: BrokerType;
  allocation: number;
  session: SessionChoice;
  time: string;
}

// Room on a broker for a strategy not allocated there yet.
// Held to hundredths of a percent, the field's step, so 100 - 99.99 offers exactly 0.01.
export function deployRoom(allocations: readonly Allocation[], broker: BrokerType): number {
  return Math.floor(remainingPercent(allocations, broker, "") * 100 + 1e-6) / 100;
}

export function initialAllocation(room: number): number {
  return Math.min(1, room);
}

export function selectableStrategies(catalog: readonly WorkspaceStrategy[], allocations: readonly Allocation[], broker: BrokerType): Set<string> {
  const allocated = new Set(allocations.filter((a) => a.brokerType === broker).map((a) => a.strategyId));
  return new Set(catalog.filter((s) => s.executionAvailable && !allocated.has(s.strategyId)).map((s) => s.strategyId));
}

export function sessionOfChoice(choice: SessionChoice): { session: ExecutionSession; timing: "fixed" | "pre_close" } {
  return choice === "regular_pre_close" ? { session: "regular", timing: "pre_close" } : { session: choice, timing: "fixed" };
}

// The chosen time must lie inside the chosen session: an out-of-session time would otherwise be
// stored and block the allocation at every tick.
export function deployTimeValid(draft: Pick<DeployDraft, "session" | "time">): boolean {
  const { session, timing } = sessionOfChoice(draft.session);
  return timing === "pre_close" || isScheduledTimeValid(draft.time, session);
}

const MINUTES_A_DAY = 24 * 60;
const clockText = (minute: number) => `${String(Math.floor(minute / 60)).padStart(2, "0")}:${String(minute % 60).padStart(2, "0")}`;

// The first and last minute a session accepts, read from the same test the time must pass;
// overnight runs past midnight, so its first minute is the one after a refused one.
export function sessionHours(session: ExecutionSession): { first: string; last: string } {
  const valid = (minute: number) => isScheduledTimeValid(clockText((minute + MINUTES_A_DAY) % MINUTES_A_DAY), session);
  let first = 0;
  let last = MINUTES_A_DAY - 1;
  for (let m = 0; m < MINUTES_A_DAY; m++) {
    if (valid(m) && !valid(m - 1)) first = m;
    if (valid(m) && !valid(m + 1)) last = m;
  }
  return { first: clockText(first), last: clockText(last) };
}

// The refusal of an out-of-session time, with the session's name and hours.
export function deployTimeRefusal(choice: SessionChoice, locale: Locale): string {
  const { session } = sessionOfChoice(choice);
  const w = workspaceText[locale];
  const names: Record<ExecutionSession, string> = {
    regular: w.sessionRegular,
    pre_market: w.sessionPreMarket,
    after_hours: w.sessionAfterHours,
    overnight: w.sessionOvernight,
  };
  const { first, last } = sessionHours(session);
  const t = shellText[locale];
  return t.deployTimeOutside(names[session], t.sessionHours(first, last));
}

export type DeployBlock = "strategy" | "broker" | "allocation" | "time" | null;

export function deployBlock(draft: DeployDraft, selectable: Set<string>, connected: boolean, room: number): DeployBlock {
  if (!draft.strategyId || !selectable.has(draft.strategyId)) return "strategy";
  if (!connected) return "broker";
  if (!(room > 0) || !(draft.allocation >= 0.01) || draft.allocation > room + 1e-9) return "allocation";
  if (!deployTimeValid(draft)) return "time";
  return null;
}

// ---- history -----------------------------------------------------------------------------------

const FINISHED_BATCH = new Set(["filled", "cancelled", "failed", "skipped", "expired", "reconciled"]);

export type ShownChildStatus = IntentChild["status"] | "not_submitted";

function hasOrderId(child: IntentChild): boolean {
  return child.brokerOrderId !== undefined && child.brokerOrderId !== null && child.brokerOrderId !== "" && child.brokerOrderId !== 0;
}

export function shownChildStatus(intent: ExecutionIntent, child: IntentChild): ShownChildStatus {
  if (FINISHED_BATCH.has(intent.status) && child.status === "planned" && !hasOrderId(child)) return "not_submitted";
  // Settled by reconciliation as never having reached the broker.
  if (FINISHED_BATCH.has(intent.status) && child.status === "failed" && !hasOrderId(child) && !(child.filledQuantity > 0) && child.message === INTENT_MESSAGES.childNotFound)
    return "not_submitted";
  if (intent.status === "reconciled" && hasOrderId(child) && (child.status === "submitted" || child.status === "partially_filled" || child.status === "cancelling"))
    return child.filledQuantity >= child.requestedQuantity ? "filled" : "cancelled";
  return child.status;
}

export type ReconciledResult = "filled" | "partial" | "position" | "noFill" | "notSubmitted" | "unknown";

export function reconciledResult(intent: ExecutionIntent): { kind: ReconciledResult; filled: number; requested: number } | null {
  if (intent.status !== "reconciled") return null;
  let filled = 0;
  let requested = 0;
  for (const child of intent.children) {
    requested += child.requestedQuantity;
    filled += Math.min(child.filledQuantity, child.requestedQuantity);
  }
  // A child whose outcome only the broker knows: no sum of the others tells what the batch did.
  const kind: ReconciledResult = intent.children.some((child) => child.status === "unknown")
    ? "unknown"
    : requested > 0 && filled >= requested
      ? "filled"
      : filled > 0
        ? "partial"
        : (intent.message ?? "").startsWith("Broker positions match the frozen targets")
          ? "position"
          : intent.children.some(hasOrderId)
            ? "noFill"
            : "notSubmitted";
  return { kind, filled, requested };
}

export function brokerIntents(intents: readonly ExecutionIntent[], broker: BrokerType, accountHash: string | undefined): ExecutionIntent[] {
  return intents.filter((i) => i.brokerType === broker && (!i.localAccountHash || !accountHash || i.localAccountHash === accountHash));
}

export function externalOrders(snapshot: WorkspaceSnapshot | null, intents: readonly ExecutionIntent[]) {
  if (!snapshot) return [];
  const known = new Set<string>();
  for (const intent of intents) for (const child of intent.children) if (hasOrderId(child)) known.add(String(child.brokerOrderId));
  return snapshot.openOrders.filter((o) => !known.has(String(o.orderId)));
}

// An open order's side and status as the broker wrote them ("SELL", "PreSubmitted"), in the page's
// words where they are the child-order words; a status of its own is the broker's and shows as it came.
export function brokerSideText(side: string, locale: Locale): string {
  const key = side.trim().toLowerCase();
  return key === "buy" || key === "sell" ? sideText[locale][key] : side;
}

const BROKER_ORDER_STATUSES: Record<string, keyof (typeof shellText)["en"]["childStatus"]> = {
  presubmitted: "submitted",
  pendingsubmit: "submitted",
  submitted: "submitted",
  partiallyfilled: "partially_filled",
  filled: "filled",
  pendingcancel: "cancelling",
  cancelled: "cancelled",
  canceled: "cancelled",
  rejected: "rejected",
};

export function brokerOrderStatusText(status: string, locale: Locale): string {
  const key = BROKER_ORDER_STATUSES[status.replace(/[\s_-]/g, "").toLowerCase()];
  return key ? shellText[locale].childStatus[key] : status;
}

// ---- risk --------------------------------------------------------------------------------------

export function isCashWarning(gate: Gate): boolean {
  return gate.id === "cash" && gate.status === "warn";
}

export function gateGroups(gates: readonly Gate[]): { attention: Gate[]; automatic: Gate[]; passed: Gate[] } {
  const attention: Gate[] = [];
  const automatic: Gate[] = [];
  const passed: Gate[] = [];
  for (const gate of gates) {
    if (isCashWarning(gate) || (gate.status !== "pass" && RECHECKED_BEFORE_SUBMISSION.has(gate.id))) automatic.push(gate);
    else if (gate.status !== "pass") attention.push(gate);
    else passed.push(gate);
  }
  return { attention, automatic, passed };
}

// ---- holdings ----------------------------------------------------------------------------------

export type HoldingValue =
  | { kind: "quote"; value: number }
  | { kind: "ibkr"; value: number; asOf?: string | null }
  | { kind: "last_quote"; value: number; asOf: string }
  | { kind: "none" };

// A position is valued whenever a price of it is known: the live quote in its own session, else
// the broker's valuation, else the last, mid or quoted price of the latest quote.
export function holdingValue(position: WorkspaceSnapshot["positions"][number], snapshot: WorkspaceSnapshot): HoldingValue {
  const symbol = normalSymbol(position.symbol);
  const quote = snapshot.quotes.find((q) => normalSymbol(q.symbol) === symbol);
  const clock = snapshot.marketClock;
  const positive = (value: number | null | undefined): value is number => typeof value === "number" && Number.isFinite(value) && value > 0;
  if (quote && positive(quote.price) && clock.isOpen && (!quote.session || quote.session === clock.session)) return { kind: "quote", value: position.quantity * quote.price };
  if (typeof position.marketValue === "number" && Number.isFinite(position.marketValue) && position.marketValue !== 0)
    return { kind: "ibkr", value: position.marketValue, asOf: position.marketValueAsOf };
  const mid = quote && positive(quote.bid) && positive(quote.ask) ? (quote.bid + quote.ask) / 2 : undefined;
  const last = [quote?.last, mid, quote?.price].find(positive);
  if (quote && last !== undefined) return { kind: "last_quote", value: position.quantity * last, asOf: quote.asOf ?? "" };
  return { kind: "none" };
}

// Whether a signal manages a symbol: among its targets or its allowed instruments.
export function signalManages(signal: Pick<VerifiedSignal, "allowedInstruments" | "targetPositions">, symbol: string): boolean {
  const wanted = normalSymbol(symbol);
  return signal.allowedInstruments.some((s) => normalSymbol(s) === wanted) || signal.targetPositions.some((p) => normalSymbol(p.symbol) === wanted);
}

export function netLiquidationOf(snapshot: WorkspaceSnapshot | null): number {
  return snapshot && Number.isFinite(snapshot.netLiquidation) ? snapshot.netLiquidation : 0;
}

// ---- orders ------------------------------------------------------------------------------------

const SESSION_ORDER: Record<string, number> = { pre_market: 0, regular: 1, after_hours: 2, overnight: 3 };

export interface OrderGroup {
  session: ExecutionSession;
  time: string;
  allocations: Allocation[];
  plan: RebalancePlan;
  latestOnly: Set<string>;
}

type PlanPosition = { symbol: string; quantity: number; averageCost: number };

// Each session-and-time group is planned in turn on a copy of the account that already holds the
// trades of the groups before it, so a later group previews what it would really find.
export function orderGroups(input: {
  allocations: readonly Allocation[];
  broker: BrokerType;
  snapshot: WorkspaceSnapshot | null;
  adoptedSignals: Readonly<Record<string, VerifiedSignal>>;
  latestSignals: Readonly<Record<string, VerifiedSignal>>;
  riskLimits: RiskLimits;
}): OrderGroup[] {
  const mine = input.allocations
    .filter((a) => a.brokerType === input.broker && a.enabled && a.allocationPercent > 0)
    .sort(
      (a, b) =>
        (SESSION_ORDER[a.executionSession] ?? 9) - (SESSION_ORDER[b.executionSession] ?? 9) ||
        codeUnitCompare(a.scheduledTime, b.scheduledTime) ||
        a.strategyName.localeCompare(b.strategyName),
    );
  const groups: Array<{ session: ExecutionSession; time: string; allocations: Allocation[] }> = [];
  for (const a of mine) {
    const last = groups[groups.length - 1];
    if (last && last.session === a.executionSession && last.time === a.scheduledTime) last.allocations.push(a);
    else groups.push({ session: a.executionSession, time: a.scheduledTime, allocations: [a] });
  }
  const adopted: Record<string, VerifiedSignal> = { ...input.adoptedSignals };
  let positions: PlanPosition[] = (input.snapshot?.positions ?? []).map((p) => ({ symbol: p.symbol, quantity: p.quantity, averageCost: p.averageCost }));
  return groups.map((group) => {
    const signals: Record<string, VerifiedSignal> = { ...adopted };
    const latestOnly = new Set<string>();
    for (const a of group.allocations) {
      const chosen = input.latestSignals[a.strategyId] ?? input.adoptedSignals[a.strategyId];
      if (chosen) signals[a.strategyId] = chosen;
      else delete signals[a.strategyId];
      if (input.latestSignals[a.strategyId] && input.latestSignals[a.strategyId] !== input.adoptedSignals[a.strategyId]) latestOnly.add(a.strategyId);
    }
    const snapshot = input.snapshot ? { ...input.snapshot, positions } : null;
    const plan = planRebalance({
      userId: "local-strategy-schedule-preview",
      brokerType: input.broker,
      snapshot,
      signalsByStrategyId: signals,
      allocations: mine.filter((a) => signals[a.strategyId] !== undefined),
      riskLimits: input.riskLimits,
      scheduledAt: `strategy-schedule-preview:${group.session}|${group.time}`,
    });
    positions = applyTrades(positions, plan);
    for (const a of group.allocations) if (signals[a.strategyId]) adopted[a.strategyId] = signals[a.strategyId]!;
    return { ...group, plan, latestOnly };
  });
}

function applyTrades(positions: readonly PlanPosition[], plan: RebalancePlan): PlanPosition[] {
  const next = positions.map((p) => ({ ...p }));
  for (const row of plan.rows) {
    if (row.side === "hold" || row.quantity <= 0) continue;
    const change = row.side === "buy" ? row.quantity : -row.quantity;
    const found = next.find((p) => p.symbol === row.symbol);
    if (found) found.quantity += change;
    else next.push({ symbol: row.symbol, quantity: change, averageCost: row.quote });
  }
  return next.filter((p) => p.quantity > 0.000001);
}

export function pacingText(seconds: number): string {
  if (seconds < 60) return `${seconds}s`;
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  return s === 0 ? `${m}m` : `${m}m ${s}s`;
}

// An outcome's message in the page's language: its kept text when it has one, else the message it
// was written with (older records), with the older notional refusal read as the slicing check.
export function outcomeMessage(outcome: Pick<AutomaticRunOutcome, "message" | "text" | "gateIds">, locale: Locale): string {
  return storedOutcomeMessage({ gateIds: outcome.gateIds, message: shownText(outcome, locale) });
}

// An outcome message without its leading status word and colon.
export function outcomeMessageBody(message: string): string {
  for (const word of ["未执行", "无需交易", "准备执行", "已提交券商执行", "中途停止", "Not executed", "No trade", "Preparing execution", "Submitted for broker execution", "Stopped part-way"]) {
    if (message.startsWith(word)) return message.slice(word.length).replace(/^\s*[:：]\s*/, "");
  }
  return message;
}

export const QUOTE_STALE_SECONDS = 300;

export function quoteAgeText(quote: { price: number; asOf?: string } | undefined, now: number, locale: Locale): string {
  const t = shellText[locale];
  if (!quote || !(quote.price > 0)) return t.noQuote;
  const price = priceText(quote.price, locale);
  const at = Date.parse(quote.asOf ?? "");
  if (!Number.isFinite(at)) return t.referenceNoTime(price);
  const time = newYorkTimeText(at, locale);
  return now - at > QUOTE_STALE_SECONDS * 1000 ? t.staleQuote(price, time) : t.referenceQuote(price, time);
}
