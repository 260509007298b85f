// The evidence a run needs to sell a symbol that its strategy's signal no longer names: per
// strategy, the last signed signal that named each symbol the strategy still owns. The core sells
// such a symbol to zero only when the request carries one of these envelopes, signed, of one of
// the run's strategies, naming the symbol in its allowlist or its targets, and in effect before
// that strategy's signal in force; it checks nothing else of it.
import type { SignedExecutionAuthorizationInput } from "../../types/core";
import { codeUnitCompare, normalSymbol } from "../text";

// One signal kept as evidence: its envelope of five keys with the payload text exactly as the
// core verifies it, when it took effect, and the symbols of which it is the last signal to name
// them (trimmed, upper-cased, sorted).
export interface ExitEvidence {
  effectiveAt: string;
  symbols: string[];
  signal: SignedExecutionAuthorizationInput;
}

// Strategy id to its evidence, oldest signal first.
export type StrategyExitEvidence = Record<string, ExitEvidence[]>;

// What the evidence reads of a verified signal.
export interface EvidenceSignal {
  effectiveAt?: string;
  payloadHash: string;
  allowedInstruments: readonly string[];
  targetPositions: ReadonlyArray<{ symbol: string }>;
}

// The symbols a signal names in its allowlist or its targets, as the core normalises them.
export function namedSymbols(signal: EvidenceSignal | undefined): Set<string> {
  const out = new Set<string>();
  for (const symbol of [...(signal?.allowedInstruments ?? []), ...(signal?.targetPositions ?? []).map((p) => p.symbol)]) {
    const normal = typeof symbol === "string" ? normalSymbol(symbol) : "";
    if (normal !== "") out.add(normal);
  }
  return out;
}

function effectiveMs(text: string | undefined): number {
  return text === undefined ? Number.NaN : Date.parse(text);
}

// The evidence after these signals were adopted: each becomes the last signal to name what it
// names, unless a signal that took effect later already did. With `held` (the symbols the
// account holds), a symbol no longer held and not named by the strategy's signal here is
// forgotten: the strategy owns nothing of it any more. Without it nothing is forgotten. Gives
// `current` itself when nothing changed, so nothing is saved for it.
export function recordExitEvidence<S extends EvidenceSignal>(
  current: Readonly<StrategyExitEvidence>,
  signals: Readonly<Record<string, S | undefined>>,
  envelopeOf: (signal: S) => SignedExecutionAuthorizationInput,
  held: ReadonlySet<string> | null,
): StrategyExitEvidence {
  const next: StrategyExitEvidence = {};
  for (const [strategyId, list] of Object.entries(current)) next[strategyId] = list.map((e) => ({ ...e, symbols: [...e.symbols] }));
  for (const [strategyId, signal] of Object.entries(signals)) {
    if (!signal || typeof signal.effectiveAt !== "string") continue;
    const at = effectiveMs(signal.effectiveAt);
    if (!Number.isFinite(at)) continue;
    const list = (next[strategyId] ??= []);
    let own = list.find((e) => e.signal.payloadHash === signal.payloadHash);
    for (const symbol of namedSymbols(signal)) {
      const holder = list.find((e) => e.symbols.includes(symbol));
      if (holder && (holder === own || effectiveMs(holder.effectiveAt) > at)) continue;
      if (holder) holder.symbols = holder.symbols.filter((s) => s !== symbol);
      if (!own) {
        own = { effectiveAt: signal.effectiveAt, symbols: [], signal: { ...envelopeOf(signal) } };
        list.push(own);
      }
      own.symbols.push(symbol);
    }
  }
  for (const [strategyId, list] of Object.entries(next)) {
    const named = namedSymbols(signals[strategyId]);
    const kept = list
      .map((e) => ({ ...e, symbols: e.symbols.filter((s) => held === null || held.has(s) || named.has(s)).sort(codeUnitCompare) }))
      .filter((e) => e.symbols.length > 0)
      .sort((a, b) => effectiveMs(a.effectiveAt) - effectiveMs(b.effectiveAt));
    if (kept.length > 0) next[strategyId] = kept;
    else delete next[strategyId];
  }
  return JSON.stringify(next) === JSON.stringify(current) ? (current as StrategyExitEvidence) : next;
}

// The symbols these strategies still own that their kept signal targeted: what a run of them
// sells when their signals now name them no more, as it sells what their previous signal
// targeted. A symbol a kept signal only allowed is left alone, as it was while allowed.
export function ownedTargetSymbols(evidence: Readonly<StrategyExitEvidence>, strategyIds: readonly string[]): string[] {
  const out = new Set<string>();
  for (const strategyId of strategyIds) {
    for (const entry of evidence[strategyId] ?? []) {
      const targeted = targetsOf(entry.signal.payload);
      for (const symbol of entry.symbols) if (targeted.has(symbol)) out.add(symbol);
    }
  }
  return [...out].sort(codeUnitCompare);
}

function targetsOf(payload: string): Set<string> {
  try {
    const parsed: unknown = JSON.parse(payload);
    const positions = (parsed as { target_positions?: unknown }).target_positions;
    return namedSymbols({ payloadHash: "", allowedInstruments: [], targetPositions: Array.isArray(positions) ? positions.filter((p) => typeof p?.symbol === "string") : [] });
  } catch {
    return new Set();
  }
}

// What a run passes for its exits: of its execution symbols, those outside the allowlists of the
// signals it sends that a kept signal of one of those strategies, in effect before that
// strategy's signal, named; and those signals, once each.
export interface RunExitEvidence {
  symbols: string[];
  signals: SignedExecutionAuthorizationInput[];
}

export function exitEvidenceFor(
  evidence: Readonly<StrategyExitEvidence>,
  runSignals: Readonly<Record<string, EvidenceSignal>>,
  executionSymbols: readonly string[],
): RunExitEvidence {
  const allowlist = new Set<string>();
  for (const signal of Object.values(runSignals)) for (const symbol of signal.allowedInstruments) allowlist.add(normalSymbol(symbol));
  const symbols: string[] = [];
  const signals: SignedExecutionAuthorizationInput[] = [];
  const strategyIds = Object.keys(runSignals).sort(codeUnitCompare);
  for (const symbol of [...new Set(executionSymbols.map(normalSymbol))].sort(codeUnitCompare)) {
    if (symbol === "" || allowlist.has(symbol)) continue;
    for (const strategyId of strategyIds) {
      const inForce = effectiveMs(runSignals[strategyId]!.effectiveAt);
      const found = (evidence[strategyId] ?? []).find((e) => e.symbols.includes(symbol) && effectiveMs(e.effectiveAt) < inForce);
      if (!found) continue;
      symbols.push(symbol);
      if (!signals.some((s) => s.payloadHash === found.signal.payloadHash)) signals.push({ ...found.signal });
      break;
    }
  }
  return { symbols, signals };
}
