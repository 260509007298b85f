// Creating, merging and loading run-log entries under their caps.
import type { BrokerType } from "../broker";
import { formatInstant, parseInstant } from "../time";
import { RUN_LOG_LEVELS, RUN_LOG_TYPES, type RunLogDetails, type RunLogEntry, type RunLogLevel, type RunLogType } from "./types";

export const MAX_ENTRIES_PER_STRATEGY = 500;
export const MAX_ENTRIES = 2000;
const MAX_ID = 300;
const MAX_STRATEGY_ID = 200;
const MAX_DETAIL_KEY = 100;
const MAX_DETAIL_TEXT = 2000;

const TYPES: ReadonlySet<string> = new Set(RUN_LOG_TYPES);
const LEVELS: ReadonlySet<string> = new Set(RUN_LOG_LEVELS);

// Texts cut, numbers kept only when finite, flags kept, every other value dropped.
export function cleanDetails(details: unknown): RunLogDetails {
  const out: RunLogDetails = {};
  if (details === null || typeof details !== "object" || Array.isArray(details)) return out;
  for (const [key, value] of Object.entries(details as Record<string, unknown>)) {
    const name = key.slice(0, MAX_DETAIL_KEY);
    if (typeof value === "string") out[name] = value.slice(0, MAX_DETAIL_TEXT);
    else if (typeof value === "number" && Number.isFinite(value)) out[name] = value;
    else if (typeof value === "boolean") out[name] = value;
  }
  return out;
}

export interface NewEntry {
  strategyId: string;
  brokerType: BrokerType;
  type: RunLogType;
  id?: string;
  at?: string;
  level?: RunLogLevel;
  details?: Record<string, unknown>;
  executionIntentId?: string;
}

// `now` (milliseconds) and `random` (as Math.random) make the default id and time.
export function createRunLogEntry(entry: NewEntry, now: number, random: () => number): RunLogEntry {
  const suffix = Math.floor(random() * 0x1_0000_0000).toString(16).padStart(8, "0");
  return {
    id: entry.id ?? `strategy_log_${now}_${suffix}`,
    strategyId: entry.strategyId,
    brokerType: entry.brokerType,
    at: entry.at ?? formatInstant(now),
    type: entry.type,
    level: entry.level ?? "info",
    details: cleanDetails(entry.details),
    ...(entry.executionIntentId !== undefined ? { executionIntentId: entry.executionIntentId } : {}),
  };
}

function timeOf(entry: RunLogEntry): number {
  return parseInstant(entry.at) ?? Number.NEGATIVE_INFINITY;
}

function capped(sorted: RunLogEntry[]): RunLogEntry[] {
  const seen = new Set<string>();
  const perStrategy = new Map<string, number>();
  const out: RunLogEntry[] = [];
  for (const entry of sorted) {
    if (seen.has(entry.id)) continue;
    seen.add(entry.id);
    const count = perStrategy.get(entry.strategyId) ?? 0;
    if (count >= MAX_ENTRIES_PER_STRATEGY) continue;
    perStrategy.set(entry.strategyId, count + 1);
    out.push(entry);
    if (out.length >= MAX_ENTRIES) break;
  }
  return out;
}

// Newest first; a new entry replaces a current one with its id.
export function mergeRunLogs(current: readonly RunLogEntry[], fresh: readonly RunLogEntry[]): RunLogEntry[] {
  if (fresh.length === 0) return current as RunLogEntry[];
  const freshIds = new Set(fresh.map((entry) => entry.id));
  const all = [...fresh, ...current.filter((entry) => !freshIds.has(entry.id))];
  const times = new Map(all.map((entry) => [entry, timeOf(entry)]));
  all.sort((a, b) => times.get(b)! - times.get(a)!);
  return capped(all);
}

export function belongsToStrategy(entry: RunLogEntry, strategyId: string): boolean {
  if (entry.strategyId === strategyId) return true;
  if (entry.type !== "signal_batch_failed") return false;
  const ids = entry.details.affectedStrategyIds;
  return typeof ids === "string" && ids.split(",").includes(strategyId);
}

// The list as restored from local storage: anything that is not a well-formed entry is dropped.
export function validateStoredRunLogs(value: unknown): RunLogEntry[] {
  if (!Array.isArray(value)) return [];
  const kept: RunLogEntry[] = [];
  for (const item of value) {
    if (item === null || typeof item !== "object") continue;
    const r = item as Record<string, unknown>;
    if (typeof r.id !== "string" || typeof r.strategyId !== "string" || r.strategyId.trim() === "") continue;
    if (r.brokerType !== "ibkr" && r.brokerType !== "longbridge") continue;
    const at = parseInstant(r.at);
    if (at === null || !TYPES.has(r.type as string) || !LEVELS.has(r.level as string)) continue;
    kept.push({
      id: r.id.slice(0, MAX_ID),
      strategyId: r.strategyId.slice(0, MAX_STRATEGY_ID),
      brokerType: r.brokerType,
      at: formatInstant(at),
      type: r.type as RunLogType,
      level: r.level as RunLogLevel,
      details: cleanDetails(r.details),
      ...(typeof r.executionIntentId === "string" ? { executionIntentId: r.executionIntentId.slice(0, MAX_ID) } : {}),
    });
  }
  return mergeRunLogs([], kept);
}
