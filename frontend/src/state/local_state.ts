// The one local state record: what the user set up and what the page recorded about runs, kept as
// JSON in the web view's local storage. Loading repairs and migrates what earlier versions wrote.
import { STORAGE_PREFIX } from "../config";
import type { BrokerType } from "../domain/broker";
import { failedBeforeSubmission, isActiveStatus, type ExecutionIntent } from "../domain/intents";
import { DEFAULT_RISK_LIMITS, type RiskLimits } from "../domain/planner";
import { rebuildRunLogsFromIntents, validateStoredRunLogs, type RunLogEntry } from "../domain/run-logs";
import type { ExitEvidence, StrategyExitEvidence, VerifiedSignal } from "../domain/signals";
import { codeUnitCompare, normalSymbol } from "../domain/text";
import { formatInstant, parseInstant } from "../domain/time";
import type { ExecutionAuditSnapshot } from "../types/core";
import type { AutomaticRunOutcome, ExecutionSession, ExecutionTiming, OutcomeStatus } from "../domain/scheduler/inputs";
import { defaultScheduledTime, isScheduledTimeValid } from "../domain/scheduler/schedule";
import type { Locale } from "../i18n/locale";
import { isStoredText, type StoredText } from "../i18n/stored_text";

export const LOCAL_STATE_KEY = `${STORAGE_PREFIX}localState.v1`;
export const SIDEBAR_KEY = `${STORAGE_PREFIX}sidebar.collapsed`;
export const LEGACY_SESSION_KEY = `${STORAGE_PREFIX}desktopAuth.v1`;

export const DEFAULT_IBKR_PORT = 4002;
export const DEFAULT_IBKR_CLIENT_ID = 92;
export const DEFAULT_IBKR_HOST = "127.0.0.1";
export const RISK_SETTINGS_VERSION = 3;
export const MAX_RUN_OUTCOMES = 100;
export const MAX_AUDIT_EVENTS = 250;

export type { AutomaticRunOutcome, ExecutionSession, ExecutionTiming, Locale };
export type Theme = "dark" | "light";
export type AuditLevel = "info" | "warn" | "error";
export type OwnershipStatus = "managed" | "manual" | "review_required";

export interface IbkrConnection {
  host: string;
  port: number;
  clientId: number;
  account: string;
}

export interface Allocation {
  strategyId: string;
  strategyName: string;
  brokerType: BrokerType;
  allocationPercent: number;
  enabled: boolean;
  automationEnabled: boolean;
  existingPositionPolicy: "adopt" | "preserve";
  ownershipModelVersion?: 2;
  executionSession: ExecutionSession;
  executionTiming: ExecutionTiming;
  paused: boolean;
  resumedAt?: string;
  scheduledTime: string;
}

export interface SymbolOwnershipEntry {
  symbol: string;
  status: OwnershipStatus;
  updatedAt?: string;
  legacyPreservedQuantity?: number;
}

export interface AuditEvent {
  id: string;
  at: string;
  level: AuditLevel;
  message: string;
  // The message's key and facts, shown in the page's language; older events hold the message only.
  text?: StoredText;
}

type ByBroker<T> = Partial<Record<BrokerType, T>>;

export interface LocalState {
  ownerUserId: string | null;
  locale: Locale;
  theme: Theme;
  brokerType: BrokerType;
  ibkrConnection: IbkrConnection;
  allocations: Allocation[];
  accountHashByBroker: ByBroker<string>;
  activeSignalsByBroker: ByBroker<Record<string, VerifiedSignal>>;
  lastActivationBoundaryByBroker: ByBroker<Record<string, string>>;
  symbolOwnershipByBroker: ByBroker<SymbolOwnershipEntry[]>;
  // Per strategy, the last signed signal that named each symbol it still owns: what a run passes
  // to sell a symbol the strategy's signal no longer names.
  exitEvidenceByBroker: ByBroker<StrategyExitEvidence>;
  riskSettingsVersion: number;
  riskLimits: RiskLimits;
  intents: ExecutionIntent[];
  automaticRunOutcomes: AutomaticRunOutcome[];
  strategyRunLogs: RunLogEntry[];
  auditEvents: AuditEvent[];
}

// Clock and random source of the load, so a test can fix both.
export interface Clock {
  now(): number;
  random(): number;
}

export const systemClock: Clock = { now: () => Date.now(), random: () => Math.random() };

export function auditEvent(clock: Clock, message: string, level: AuditLevel = "info", text?: StoredText): AuditEvent {
  const now = clock.now();
  const hex = Math.floor(clock.random() * 0x1_0000_0000)
    .toString(16)
    .padStart(8, "0");
  const event: AuditEvent = { id: `audit_${now}_${hex}`, at: formatInstant(now), level, message };
  if (text) event.text = text;
  return event;
}

export function addAuditEvent(events: readonly AuditEvent[], event: AuditEvent): AuditEvent[] {
  return [event, ...events].slice(0, MAX_AUDIT_EVENTS);
}

export function defaultLocalState(clock: Clock = systemClock): LocalState {
  return {
    ownerUserId: null,
    locale: "zh-CN",
    theme: "dark",
    brokerType: "ibkr",
    ibkrConnection: { host: DEFAULT_IBKR_HOST, port: DEFAULT_IBKR_PORT, clientId: DEFAULT_IBKR_CLIENT_ID, account: "" },
    allocations: [],
    accountHashByBroker: {},
    activeSignalsByBroker: {},
    lastActivationBoundaryByBroker: {},
    symbolOwnershipByBroker: {},
    exitEvidenceByBroker: {},
    riskSettingsVersion: RISK_SETTINGS_VERSION,
    riskLimits: { ...DEFAULT_RISK_LIMITS },
    intents: [],
    automaticRunOutcomes: [],
    strategyRunLogs: [],
    auditEvents: [{ ...auditEvent(clock, "Local desktop executor initialized", "info", { key: "run.executorInitialized" }), id: "audit_initial" }],
  };
}

// ---- migration ----------------------------------------------------------------------------

type Json = Record<string, unknown>;

function isObject(value: unknown): value is Json {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function finite(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

function isSession(value: unknown): value is ExecutionSession {
  return value === "pre_market" || value === "regular" || value === "after_hours" || value === "overnight";
}

function isBroker(value: unknown): value is BrokerType {
  return value === "ibkr" || value === "longbridge";
}

function canonicalTime(value: unknown): string | undefined {
  const ms = parseInstant(value);
  return ms === null ? undefined : formatInstant(ms);
}

function entries<T>(value: unknown, keep: (item: unknown) => T | undefined): Record<string, T> {
  const out: Record<string, T> = {};
  if (!isObject(value)) return out;
  for (const [key, item] of Object.entries(value)) {
    const kept = keep(item);
    if (kept !== undefined) out[key] = kept;
  }
  return out;
}

function byBroker<T>(value: unknown, keep: (item: unknown) => T | undefined): ByBroker<T> {
  return entries(value, keep) as ByBroker<T>;
}

function accountHashes(value: unknown): ByBroker<string> {
  return byBroker(value, (hash) => (typeof hash === "string" && hash.trim() !== "" ? hash.trim() : undefined));
}

// Restored signals must be verified again before they can drive an execution.
function restoredSignal(value: unknown): VerifiedSignal | undefined {
  return isRestorableSignal(value) ? { ...value, signatureVerified: false } : undefined;
}

// The fields a stored signal must have before the page takes it up again.
function isRestorableSignal(value: unknown): value is VerifiedSignal {
  if (!isObject(value)) return false;
  if (value.signalVersion !== 2 && value.signalVersion !== 3) return false;
  if (value.targetMode !== "cash" && value.targetMode !== "positions") return false;
  return finite(value.cashWeight) && Array.isArray(value.targetPositions) && Array.isArray(value.allowedInstruments);
}

function activeSignals(value: unknown): ByBroker<Record<string, VerifiedSignal>> {
  return byBroker(value, (signals) => entries(signals, restoredSignal));
}

function boundaries(value: unknown): ByBroker<Record<string, string>> {
  return byBroker(value, (times) => entries(times, canonicalTime));
}

function roundTo8(value: number): number {
  return Math.round(value * 1e8) / 1e8;
}

function bySymbol(a: { symbol: string }, b: { symbol: string }): number {
  return codeUnitCompare(a.symbol, b.symbol);
}

function ownershipEntry(value: unknown): SymbolOwnershipEntry | undefined {
  if (!isObject(value) || typeof value.symbol !== "string") return undefined;
  const symbol = normalSymbol(value.symbol);
  const status = value.status;
  if (symbol === "" || (status !== "managed" && status !== "manual" && status !== "review_required")) return undefined;
  const entry: SymbolOwnershipEntry = { symbol, status };
  const updatedAt = canonicalTime(value.updatedAt);
  if (updatedAt !== undefined) entry.updatedAt = updatedAt;
  if (finite(value.legacyPreservedQuantity) && value.legacyPreservedQuantity > 0) {
    entry.legacyPreservedQuantity = roundTo8(value.legacyPreservedQuantity);
  }
  return entry;
}

// Positions older versions kept aside per broker: symbol → quantity, or a list of {symbol, quantity}.
function preservedPositions(value: unknown): Array<{ symbol: string; quantity: unknown }> {
  if (Array.isArray(value)) {
    return value.filter(isObject).map((item) => ({ symbol: typeof item.symbol === "string" ? item.symbol : "", quantity: item.quantity }));
  }
  if (isObject(value)) return Object.entries(value).map(([symbol, quantity]) => ({ symbol, quantity: isObject(quantity) ? quantity.quantity : quantity }));
  return [];
}

function symbolOwnership(value: unknown, preserved: unknown): ByBroker<SymbolOwnershipEntry[]> {
  const stored = isObject(value) ? value : {};
  const legacy = isObject(preserved) ? preserved : {};
  const out: ByBroker<SymbolOwnershipEntry[]> = {};
  for (const broker of new Set([...Object.keys(stored), ...Object.keys(legacy)])) {
    const list = (Array.isArray(stored[broker]) ? (stored[broker] as unknown[]) : [])
      .map(ownershipEntry)
      .filter((entry): entry is SymbolOwnershipEntry => entry !== undefined);
    for (const position of preservedPositions(legacy[broker])) {
      const symbol = normalSymbol(position.symbol);
      if (symbol === "" || list.some((entry) => entry.symbol === symbol)) continue;
      if (!finite(position.quantity) || position.quantity <= 0) continue;
      list.push({ symbol, status: "review_required", legacyPreservedQuantity: roundTo8(position.quantity) });
    }
    (out as Record<string, SymbolOwnershipEntry[]>)[broker] = list.sort(bySymbol);
  }
  return out;
}

// A kept signal as the core will read it: the five envelope texts, a time that reads and at least
// one symbol. The core verifies the envelope itself.
function exitEvidenceEntry(value: unknown): ExitEvidence | undefined {
  if (!isObject(value) || !isObject(value.signal) || !Array.isArray(value.symbols)) return undefined;
  const effectiveAt = value.effectiveAt;
  if (typeof effectiveAt !== "string" || parseInstant(effectiveAt) === null) return undefined;
  const s = value.signal;
  const keys = ["payload", "payloadHash", "signature", "signatureAlgorithm", "signatureKeyId"] as const;
  if (!keys.every((key) => typeof s[key] === "string")) return undefined;
  const symbols = [...new Set(value.symbols.filter((x): x is string => typeof x === "string").map(normalSymbol).filter((x) => x !== ""))].sort(codeUnitCompare);
  if (symbols.length === 0) return undefined;
  const signal = { payload: s.payload as string, payloadHash: s.payloadHash as string, signature: s.signature as string, signatureAlgorithm: s.signatureAlgorithm as string, signatureKeyId: s.signatureKeyId as string };
  return { effectiveAt, symbols, signal };
}

function exitEvidence(value: unknown): ByBroker<StrategyExitEvidence> {
  return byBroker(value, (strategies) =>
    entries(strategies, (list) => {
      if (!Array.isArray(list)) return undefined;
      const kept = list.map(exitEvidenceEntry).filter((e): e is ExitEvidence => e !== undefined);
      return kept.length > 0 ? kept : undefined;
    }),
  );
}

function storedAllocations(raw: Json): unknown[] {
  if (Array.isArray(raw.allocations) && raw.allocations.length > 0) return raw.allocations;
  if (isObject(raw.allocation)) return [raw.allocation];
  if (typeof raw.selectedStrategyId === "string" && raw.selectedStrategyId !== "") {
    return [
      {
        strategyId: raw.selectedStrategyId,
        strategyName: raw.selectedStrategyId,
        brokerType: isBroker(raw.brokerType) ? raw.brokerType : "ibkr",
        allocationPercent: 35,
        enabled: true,
      },
    ];
  }
  return [];
}

function migrateAllocation(value: unknown, raw: Json, recordBroker: unknown): Allocation | undefined {
  if (!isObject(value)) return undefined;
  const session: ExecutionSession = isSession(value.executionSession) && value.executionSession !== "regular" ? value.executionSession : "regular";
  const automationOn =
    value.automationEnabled === true || (value.automationEnabled === undefined && raw.executionMode === "scheduled_automatic");
  const ownTime = typeof value.scheduledTime === "string" ? value.scheduledTime : raw.scheduledTime;
  const allocation: Allocation = {
    strategyId: typeof value.strategyId === "string" ? value.strategyId : "",
    strategyName: typeof value.strategyName === "string" ? value.strategyName : typeof value.strategyId === "string" ? value.strategyId : "",
    brokerType: isBroker(value.brokerType) ? value.brokerType : isBroker(recordBroker) ? recordBroker : "ibkr",
    allocationPercent: finite(value.allocationPercent) ? value.allocationPercent : 0,
    enabled: value.enabled !== false,
    automationEnabled: true,
    existingPositionPolicy: value.existingPositionPolicy === "preserve" ? "preserve" : "adopt",
    executionSession: session,
    executionTiming: value.executionTiming === "pre_close" ? "pre_close" : "fixed",
    paused: value.paused === true || !automationOn,
    scheduledTime: isScheduledTimeValid(ownTime, session) ? (ownTime as string) : defaultScheduledTime(session),
  };
  if (value.ownershipModelVersion === 2) allocation.ownershipModelVersion = 2;
  const resumedAt = parseInstant(value.resumedAt) === null ? undefined : (value.resumedAt as string);
  if (resumedAt !== undefined) allocation.resumedAt = resumedAt;
  return allocation;
}

// Ports and client ids the core's commands cannot take are not kept: a port of 70000 would make
// every broker command and every audit snapshot write fail.
function ibkrConnection(value: unknown): IbkrConnection {
  const raw = isObject(value) ? value : {};
  const host = typeof raw.host === "string" ? raw.host.trim() : "";
  const port = raw.port;
  const clientId = raw.clientId;
  return {
    host: host === "" ? DEFAULT_IBKR_HOST : host,
    port: Number.isInteger(port) && (port as number) >= 1 && (port as number) <= 65535 ? (port as number) : DEFAULT_IBKR_PORT,
    clientId:
      Number.isInteger(clientId) && (clientId as number) >= -0x8000_0000 && (clientId as number) <= 0x7fff_ffff
        ? (clientId as number)
        : DEFAULT_IBKR_CLIENT_ID,
    account: typeof raw.account === "string" ? raw.account.trim() : "",
  };
}

function riskLimits(value: unknown, storedVersion: unknown): RiskLimits {
  const stored = isObject(value) ? value : {};
  const limits = { ...DEFAULT_RISK_LIMITS, ...stored } as RiskLimits;
  const interval = stored.childOrderIntervalSeconds;
  limits.childOrderIntervalSeconds = finite(interval) ? Math.min(60, Math.max(1, Math.round(interval))) : DEFAULT_RISK_LIMITS.childOrderIntervalSeconds;
  const minimum = stored.minimumRebalanceNotional;
  limits.minimumRebalanceNotional = finite(minimum) && minimum >= 0 ? Math.min(minimum, 1_000_000) : DEFAULT_RISK_LIMITS.minimumRebalanceNotional;
  // Early versions defaulted the limit band to 0.6 %.
  const oldSettings = !finite(storedVersion) || storedVersion < 2;
  if (oldSettings && stored.limitPriceBandPercent === 0.6) limits.limitPriceBandPercent = 0.3;
  return limits;
}

const OUTCOME_STATUSES = new Set<OutcomeStatus>(["blocked", "no_trade", "preparing", "submitted", "skipped", "stopped"]);
const OLD_NOTIONAL_MESSAGE = "未执行：单笔或本次执行金额超过限制";
const NOTIONAL_MESSAGE = "未执行：订单拆分检查未通过；未提交任何订单";
const OLD_SUBMITTED_PREFIX = "已提交券商执行";
const BEFORE_SUBMISSION_REASON = "execution failed before broker submission";
const SAME_RUN_WINDOW_MS = 10_000;

function textItems(value: unknown): string[] | undefined {
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : undefined;
}

function sameStrategySet(a: readonly string[], b: readonly string[]): boolean {
  const left = [...new Set(a)].sort(codeUnitCompare);
  const right = [...new Set(b)].sort(codeUnitCompare);
  return left.length === right.length && left.every((id, i) => id === right[i]);
}

// A stored intent of the broker with its children listed: what the failure test below reads.
function isStoredIntentOf(item: unknown, broker: BrokerType): item is ExecutionIntent {
  return isObject(item) && item.brokerType === broker && Array.isArray(item.children);
}

// Older versions recorded a run as submitted even when its execution failed before any order.
function failedRunFor(outcome: AutomaticRunOutcome, intents: readonly unknown[]): ExecutionIntent | undefined {
  const recorded = parseInstant(outcome.recordedAt) as number;
  return intents.find((intent): intent is ExecutionIntent => {
    if (!isStoredIntentOf(intent, outcome.brokerType) || !failedBeforeSubmission(intent)) return false;
    const created = parseInstant(intent.createdAt);
    if (created === null || Math.abs(created - recorded) > SAME_RUN_WINDOW_MS) return false;
    return typeof intent.strategyId === "string" && sameStrategySet(intent.strategyId.split("+"), outcome.strategyIds);
  });
}

function runOutcome(value: unknown, intents: readonly unknown[]): AutomaticRunOutcome | undefined {
  if (!isObject(value) || typeof value.id !== "string" || !isBroker(value.brokerType)) return undefined;
  const boundaryIds = textItems(value.boundaryIds);
  const strategyIds = textItems(value.strategyIds);
  const recordedAt = canonicalTime(value.recordedAt);
  if (!boundaryIds || !strategyIds || recordedAt === undefined) return undefined;
  if (!OUTCOME_STATUSES.has(value.status as OutcomeStatus) || typeof value.message !== "string") return undefined;
  const outcome: AutomaticRunOutcome = {
    id: value.id,
    brokerType: value.brokerType,
    boundaryIds,
    strategyIds,
    status: value.status as OutcomeStatus,
    recordedAt,
    message: value.message,
    ...(isStoredText(value.text) ? { text: value.text } : {}),
    // Read as an empty list where an earlier version wrote none.
    gateIds: textItems(value.gateIds) ?? [],
  };
  const { gateIds } = outcome;
  if (gateIds.length === 1 && gateIds[0] === "notional" && outcome.message === OLD_NOTIONAL_MESSAGE) outcome.message = NOTIONAL_MESSAGE;
  if (outcome.status === "submitted") {
    const failed = failedRunFor(outcome, intents);
    if (failed) {
      const reason = typeof failed.message === "string" && failed.message !== "" ? failed.message : BEFORE_SUBMISSION_REASON;
      outcome.message = outcome.message.startsWith(OLD_SUBMITTED_PREFIX)
        ? `未执行：${reason}；未提交任何 IBKR 订单`
        : `Not executed: ${reason}; no order was submitted to IBKR`;
      delete outcome.text;
      outcome.status = "blocked";
    }
  }
  return outcome;
}

function runOutcomes(value: unknown, intents: readonly unknown[]): AutomaticRunOutcome[] {
  if (!Array.isArray(value)) return [];
  return value
    .map((item) => runOutcome(item, intents))
    .filter((item): item is AutomaticRunOutcome => item !== undefined)
    .slice(0, MAX_RUN_OUTCOMES);
}

const OBSOLETE_KEYS = ["allocation", "executionMode", "preservedPositionsByBroker", "scheduledTime", "selectedStrategyId"];

// The stored record, repaired and migrated; rules in the order earlier versions need them.
export function migrateLocalState(stored: unknown, clock: Clock = systemClock): LocalState {
  const base = defaultLocalState(clock);
  if (!isObject(stored)) return base;
  const raw = stored;
  const laid: Json = {};
  for (const [key, value] of Object.entries(raw)) if (!OBSOLETE_KEYS.includes(key)) laid[key] = value;

  // The stored keys over the defaults; every field is then read again below.
  const state: LocalState = Object.assign({ ...base }, laid);
  state.theme = raw.theme === "light" ? "light" : "dark";
  state.accountHashByBroker = accountHashes(raw.accountHashByBroker);
  state.activeSignalsByBroker = activeSignals(raw.activeSignalsByBroker);
  state.lastActivationBoundaryByBroker = boundaries(raw.lastActivationBoundaryByBroker);
  state.symbolOwnershipByBroker = symbolOwnership(raw.symbolOwnershipByBroker, raw.preservedPositionsByBroker);
  state.exitEvidenceByBroker = exitEvidence(raw.exitEvidenceByBroker);
  state.allocations = storedAllocations(raw)
    .map((item) => migrateAllocation(item, raw, raw.brokerType))
    .filter((item): item is Allocation => item !== undefined);
  state.ibkrConnection = ibkrConnection(raw.ibkrConnection);
  state.riskSettingsVersion = RISK_SETTINGS_VERSION;
  state.riskLimits = riskLimits(raw.riskLimits, raw.riskSettingsVersion);
  state.auditEvents = Array.isArray(raw.auditEvents) ? (raw.auditEvents as AuditEvent[]) : base.auditEvents;
  state.intents = Array.isArray(raw.intents) ? (raw.intents as ExecutionIntent[]) : [];
  state.automaticRunOutcomes = runOutcomes(raw.automaticRunOutcomes, state.intents);
  const logs = validateStoredRunLogs(raw.strategyRunLogs);
  state.strategyRunLogs = logs.length > 0 ? logs : rebuildRunLogsFromIntents(state.intents);
  return state;
}

export type StateStorage = Pick<Storage, "getItem" | "setItem" | "removeItem">;

// The page's local storage, or null where there is none (or it refuses to be touched).
export function pageStorage(): StateStorage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export function loadLocalState(storage: StateStorage | null, clock: Clock = systemClock): LocalState {
  let text: string | null = null;
  try {
    text = storage?.getItem(LOCAL_STATE_KEY) ?? null;
  } catch {
    text = null;
  }
  if (text === null) return defaultLocalState(clock);
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch {
    return defaultLocalState(clock);
  }
  return migrateLocalState(stored, clock);
}

// ---- audit snapshot and saving -----------------------------------------------------------

export function auditSnapshot(state: LocalState, writtenAt: string): ExecutionAuditSnapshot {
  const enabled = state.allocations.filter((allocation) => allocation.enabled);
  return {
    schemaVersion: 1,
    writtenAt,
    allocationCount: state.allocations.length,
    enabledAllocationCount: enabled.length,
    automationEnabledCount: enabled.filter((allocation) => allocation.automationEnabled).length,
    pendingIntentCount: state.intents.filter((intent) => isObject(intent) && isActiveStatus(intent.status)).length,
    activeSignalCount: Object.keys(state.activeSignalsByBroker.ibkr ?? {}).length,
    brokerHost: state.ibkrConnection.host,
    brokerPort: state.ibkrConnection.port,
  };
}

export const SAVE_FAILED = "Unable to persist secure desktop state";

export interface SaveChainOptions {
  storage: StateStorage | null;
  // Sends the audit snapshot to the core; absent outside the desktop shell.
  writeAuditSnapshot?: (snapshot: ExecutionAuditSnapshot) => Promise<unknown>;
  now?: () => number;
  report?: (message: string, error: unknown) => void;
}

// Saves run one after another: each starts once the one before has finished or failed, so the
// snapshot on disk always follows the latest finished save.
// Each save answers whether it finished; a failure is reported and never stops the next save.
export function createSaveChain(options: SaveChainOptions): (state: LocalState) => Promise<boolean> {
  const now = options.now ?? Date.now;
  const report = options.report ?? ((message, error) => console.error(message, error));
  let chain: Promise<boolean> = Promise.resolve(true);
  return (state) => {
    chain = chain.then(async () => {
      try {
        options.storage?.setItem(LOCAL_STATE_KEY, JSON.stringify(state));
        if (options.writeAuditSnapshot) await options.writeAuditSnapshot(auditSnapshot(state, formatInstant(now())));
        return true;
      } catch (error) {
        report(SAVE_FAILED, error);
        return false;
      }
    });
    return chain;
  };
}
