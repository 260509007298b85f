// The intent id: a hash of everything that identifies one run, so the same user, broker,
// account, strategies, signals, allocations, cash buffer, symbol scope and schedule key always
// give the same id.
import type { BrokerType } from "../broker";
import { localeCompare, normalSymbol } from "../text";
import type { PlanAllocation, PlanSignal } from "./types";

// FNV-1a, 32 bits, over UTF-16 code units (each step takes the whole unit).
export function fnv1a32(text: string): number {
  let hash = 2166136261;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash >>> 0;
}

export function takingPart<A extends PlanAllocation>(allocations: readonly A[]): A[] {
  return allocations
    .filter((a) => a.enabled && a.allocationPercent > 0)
    .sort((a, b) => localeCompare(a.strategyId, b.strategyId));
}

// The execution symbols as a set, or null when the plan covers every symbol.
export function symbolScope(executionSymbols: readonly string[] | null | undefined): string[] | null {
  if (executionSymbols === null || executionSymbols === undefined) return null;
  const symbols = new Set(executionSymbols.map(normalSymbol).filter((s) => s !== ""));
  return [...symbols].sort(localeCompare);
}

export function allocationKey(taking: readonly PlanAllocation[], cashBufferPercent: number): string {
  const parts = taking.map((a) => `${a.strategyId}:${a.allocationPercent}`);
  return `${parts.length ? parts.join("|") : "no-allocation"}:cash-buffer:${cashBufferPercent}`;
}

export interface IntentKeyInput {
  userId: string;
  brokerType: BrokerType;
  localAccountHash: string | null;
  taking: readonly PlanAllocation[];
  signalsByStrategyId: Readonly<Record<string, PlanSignal | undefined>>;
  scope: readonly string[] | null;
  cashBufferPercent: number;
  scheduledAt?: string | null;
}

// The compact text that is hashed.
export function intentKeyText(input: IntentKeyInput): string {
  const { taking } = input;
  const signalParts = taking.map((a) => `${a.strategyId}:${input.signalsByStrategyId[a.strategyId]?.signalId ?? "no-signal"}`);
  const key: Record<string, string> = {
    userId: input.userId,
    brokerType: input.brokerType,
    localAccountHash: input.localAccountHash ?? "no-account",
    strategyId: `${taking.map((a) => a.strategyId).join("+")}#${input.scope ? input.scope.join(",") : "all-symbols"}`,
    signalId: signalParts.length ? signalParts.join("|") : "no-signal",
    allocationId: allocationKey(taking, input.cashBufferPercent),
  };
  if (input.scheduledAt !== undefined && input.scheduledAt !== null) key.scheduledAt = input.scheduledAt;
  return JSON.stringify(key);
}

export function intentId(input: IntentKeyInput): string {
  return `intent_${fnv1a32(intentKeyText(input)).toString(16).padStart(8, "0")}`;
}
