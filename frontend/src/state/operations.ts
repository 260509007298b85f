// Changes of the local state record; each returns new values and leaves its inputs as they were.
import type { BrokerType } from "../domain/broker";
import { isActiveStatus } from "../domain/intents";
import { codeUnitCompare, normalSymbol } from "../domain/text";
import { appText } from "../i18n/app_text";
import {
  addAuditEvent,
  auditEvent,
  type Allocation,
  type AutomaticRunOutcome,
  type Clock,
  type LocalState,
  type SymbolOwnershipEntry,
  MAX_RUN_OUTCOMES,
} from "./local_state";
import { defaultScheduledTime, isScheduledTimeValid } from "../domain/scheduler/schedule";

function clampPercent(value: number): number {
  return Math.min(100, Math.max(0, value));
}

// What is left of 100 % for one strategy, after the broker's other enabled allocations.
export function remainingPercent(allocations: readonly Allocation[], broker: BrokerType, strategyId: string): number {
  const used = allocations
    .filter((a) => a.brokerType === broker && a.enabled && a.strategyId !== strategyId)
    .reduce((sum, a) => sum + clampPercent(Number.isFinite(a.allocationPercent) ? a.allocationPercent : 0), 0);
  return Math.max(0, 100 - used);
}

export function clampRequestedPercent(requested: unknown, remaining: number): number {
  if (remaining <= 0) return 0;
  const value = typeof requested === "number" && Number.isFinite(requested) ? requested : 0.01;
  return Math.min(remaining, Math.max(0.01, value));
}

export function parsePercentText(text: string): number | null {
  if (text.trim() === "") return null;
  const value = Number(text);
  return Number.isFinite(value) ? value : null;
}

export interface PortfolioItem {
  strategyId: string;
  strategyName?: string;
  allocationPercent: number;
}

export const PORTFOLIO_MESSAGES = {
  empty: "portfolio must contain at least one strategy",
  range: "portfolio allocations must be between 0 and 100",
  unique: "portfolio strategies must be unique",
  total: "portfolio allocations must total 100 or less",
} as const;

// The simulated portfolio becomes the broker's allocations, paused until the user resumes them.
export function applyPortfolio(allocations: readonly Allocation[], broker: BrokerType, items: readonly PortfolioItem[]): Allocation[] {
  if (items.length === 0) throw new Error(PORTFOLIO_MESSAGES.empty);
  const seen = new Set<string>();
  let total = 0;
  for (const item of items) {
    const percent = item.allocationPercent;
    if (!item.strategyId || !(typeof percent === "number" && percent > 0 && percent <= 100)) throw new Error(PORTFOLIO_MESSAGES.range);
    if (seen.has(item.strategyId)) throw new Error(PORTFOLIO_MESSAGES.unique);
    seen.add(item.strategyId);
    total += percent;
  }
  if (total > 100 + 0.00000001) throw new Error(PORTFOLIO_MESSAGES.total);
  const others = allocations.filter((a) => a.brokerType !== broker);
  const applied = items.map((item): Allocation => {
    const old = allocations.find((a) => a.brokerType === broker && a.strategyId === item.strategyId);
    const session = old?.executionSession ?? "regular";
    return {
      existingPositionPolicy: "adopt",
      ...old,
      strategyId: item.strategyId,
      strategyName: item.strategyName || old?.strategyName || item.strategyId,
      brokerType: broker,
      allocationPercent: item.allocationPercent,
      automationEnabled: true,
      enabled: true,
      executionSession: session,
      scheduledTime: old && isScheduledTimeValid(old.scheduledTime, session) ? old.scheduledTime : defaultScheduledTime(session),
      executionTiming: old?.executionTiming ?? "fixed",
      paused: true,
    };
  });
  return [...others, ...applied];
}

// What the ownership update reads of a snapshot and of a signal.
export interface OwnershipSignal {
  allowedInstruments: readonly string[];
}

// Every allowlisted symbol of this broker's allocations becomes managed; other entries stay. The
// list is replaced only when what it says changed: a snapshot that finds every symbol managed
// already gives back the current list itself, stamps and all, so nothing is saved for it.
export function updateSymbolOwnership(
  snapshot: unknown | null,
  allocations: readonly Allocation[],
  broker: BrokerType,
  current: readonly SymbolOwnershipEntry[],
  signalsByStrategyId: Readonly<Record<string, OwnershipSignal | undefined>>,
  now: string,
): SymbolOwnershipEntry[] {
  if (!snapshot) return current as SymbolOwnershipEntry[];
  const managed = new Set<string>();
  for (const allocation of allocations) {
    if (allocation.brokerType !== broker) continue;
    for (const symbol of signalsByStrategyId[allocation.strategyId]?.allowedInstruments ?? []) {
      const normal = typeof symbol === "string" ? normalSymbol(symbol) : "";
      if (normal !== "") managed.add(normal);
    }
  }
  const kept = current.filter((entry) => !managed.has(entry.symbol));
  const added = [...managed].map((symbol): SymbolOwnershipEntry => ({ symbol, status: "managed", updatedAt: now }));
  const next = [...kept, ...added].sort((a, b) => codeUnitCompare(a.symbol, b.symbol));
  return sameOwnership(next, current) ? (current as SymbolOwnershipEntry[]) : next;
}

// The same symbols with the same status and preserved quantity, in the same order; when an entry
// was stamped does not count.
function sameOwnership(a: readonly SymbolOwnershipEntry[], b: readonly SymbolOwnershipEntry[]): boolean {
  return a.length === b.length && a.every((entry, i) => entry.symbol === b[i]!.symbol && entry.status === b[i]!.status && entry.legacyPreservedQuantity === b[i]!.legacyPreservedQuantity);
}

// A new outcome replaces the one with its id and goes first.
export function recordRunOutcome(outcomes: readonly AutomaticRunOutcome[], outcome: AutomaticRunOutcome): AutomaticRunOutcome[] {
  return [outcome, ...outcomes.filter((o) => o.id !== outcome.id)].slice(0, MAX_RUN_OUTCOMES);
}

// One owner per record: another user's signals, boundaries, ownership, intents and logs go.
export function adoptOwner(state: LocalState, userId: string): LocalState {
  if (state.ownerUserId === userId) return state;
  if (state.ownerUserId === null) return { ...state, ownerUserId: userId };
  return {
    ...state,
    ownerUserId: userId,
    activeSignalsByBroker: {},
    lastActivationBoundaryByBroker: {},
    symbolOwnershipByBroker: {},
    exitEvidenceByBroker: {},
    intents: [],
    strategyRunLogs: [],
  };
}

// The record without one key (a broker, a strategy), as a new object.
export function withoutKey<K extends string, T>(record: Partial<Record<K, T>> | undefined, key: K): Partial<Record<K, T>> {
  const rest: Partial<Record<K, T>> = { ...record };
  delete rest[key];
  return rest;
}

// What was learnt about a broker's account (adopted signals, activation boundaries, symbol
// ownership) must not apply to another account: it starts from a baseline.
export function forgetBrokerAccount(state: LocalState, broker: BrokerType): LocalState {
  return {
    ...state,
    activeSignalsByBroker: withoutKey(state.activeSignalsByBroker, broker),
    lastActivationBoundaryByBroker: withoutKey(state.lastActivationBoundaryByBroker, broker),
    symbolOwnershipByBroker: withoutKey(state.symbolOwnershipByBroker, broker),
    // Kept empty, not removed: an absent record is one saved before exit proofs were kept, which a
    // refresh fills from the adopted signals.
    exitEvidenceByBroker: { ...state.exitEvidenceByBroker, [broker]: {} },
  };
}

// Another IBKR account: nothing learnt about the old one may apply to the new one.
export function changeIbkrAccount(state: LocalState, account: string): LocalState {
  if (state.ibkrConnection.account === account) return state;
  return {
    ...forgetBrokerAccount(state, "ibkr"),
    ibkrConnection: { ...state.ibkrConnection, account },
    accountHashByBroker: withoutKey(state.accountHashByBroker, "ibkr"),
  };
}

export function clearCompletedRecords(state: LocalState, clock: Clock): LocalState {
  const intents = state.intents.filter(
    (intent) => typeof intent.localAccountHash === "string" && intent.localAccountHash !== "" && isActiveStatus(intent.status),
  );
  const message = appText[state.locale === "en" ? "en" : "zh-CN"].auditMessages.clearedIntents;
  return { ...state, intents, auditEvents: addAuditEvent(state.auditEvents, auditEvent(clock, message, "warn")) };
}

// Signing out drops what the service told this user; an expired session keeps the boundaries and
// the signals that prove what the strategies still own, which the same user's next run needs.
export function clearServiceState(state: LocalState, how: "sign_out" | "expired"): LocalState {
  return {
    ...state,
    activeSignalsByBroker: {},
    symbolOwnershipByBroker: {},
    lastActivationBoundaryByBroker: how === "sign_out" ? {} : state.lastActivationBoundaryByBroker,
    exitEvidenceByBroker: how === "sign_out" ? {} : state.exitEvidenceByBroker,
  };
}
