// The strategies' own symbols and the evidence a run needs to sell one that its strategy's signal
// no longer targets: per strategy, the last signed signal that targeted each symbol the strategy
// still owns. A symbol stays the strategy's until the account holds less than a whole share of it
// (its exit sold it, whatever became of an earlier try): a sell that did not complete keeps it
// among the strategy's run symbols, and shares bought by hand after it was sold are never the
// strategy's. The core sells such a symbol to zero only when the request carries one of these
// envelopes, signed, of one of the run's due strategies, targeting the symbol, and in effect
// before that strategy's signal in force; it checks nothing else of it.
import type { SignedExecutionAuthorizationInput } from "../../types/core";
import { codeUnitCompare, normalSymbol } from "../text";
import { recordPayload } from "./canonical";
import type { VerifiedSignal } from "./types";

// One signal kept as evidence: its envelope of five keys with the payload text exactly as the
// core verifies it, when it took effect, and the symbols of which it is the last signal to target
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

// The symbols a signal targets, as the core normalises them: what the strategy comes to own.
export function targetedSymbols(signal: Pick<EvidenceSignal, "targetPositions"> | undefined): Set<string> {
  return namedSymbols({ payloadHash: "", allowedInstruments: [], targetPositions: signal?.targetPositions ?? [] });
}

// The symbols of which the account holds a whole share or more, short holdings included: a
// remainder below one share is nothing a whole-share exit can still sell.
export function heldSymbols(positions: ReadonlyArray<{ symbol: string; quantity: number }>): Set<string> {
  return new Set(positions.filter((p) => Math.abs(p.quantity) >= 1 - 0.000001).map((p) => normalSymbol(p.symbol)));
}

// The envelope of five keys the core verifies a kept signal by.
export function signalEnvelope(signal: VerifiedSignal): SignedExecutionAuthorizationInput {
  return { payload: recordPayload(signal), payloadHash: signal.payloadHash, signature: signal.signature, signatureAlgorithm: signal.signatureAlgorithm, signatureKeyId: signal.signatureKeyId };
}

function effectiveMs(text: string | undefined): number {
  return text === undefined ? Number.NaN : Date.parse(text);
}

// The evidence after these signals were adopted: each becomes the last signal to target what it
// targets, unless a signal that took effect later already did; a symbol it only allows stays with
// the signal that targeted it. With `held` (heldSymbols of a snapshot), a symbol the account no
// longer holds and the strategy's signal here does not target is forgotten: the strategy owns
// nothing of it any more. Without it nothing is forgotten. Gives `current` itself when nothing
// changed, so nothing is saved for it.
export function recordExitEvidence<S extends EvidenceSignal>(
  current: Readonly<StrategyExitEvidence>,
  signals: Readonly<Record<string, S | undefined>>,
  envelopeOf: (signal: S) => SignedExecutionAuthorizationInput,
  held: ReadonlySet<string> | null,
): Readonly<StrategyExitEvidence> {
  const next: StrategyExitEvidence = {};
  for (const [strategyId, list] of Object.entries(current)) next[strategyId] = list.map((e) => ({ ...e, symbols: [...e.symbols] }));
  for (const [strategyId, signal] of Object.entries(signals)) {
    if (!signal || typeof signal.effectiveAt !== "string") continue;
    const at = effectiveMs(signal.effectiveAt);
    if (!Number.isFinite(at)) continue;
    const list = (next[strategyId] ??= []);
    let own = list.find((e) => e.signal.payloadHash === signal.payloadHash);
    for (const symbol of targetedSymbols(signal)) {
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
  const kept = pruned(next, held === null ? () => () => true : stillOwned(signals, held));
  return JSON.stringify(kept) === JSON.stringify(current) ? current : kept;
}

// Each strategy's entries with the symbols `keeps` keeps, sorted; empty entries and strategies
// left out; entries in effect order.
function pruned(evidence: Readonly<StrategyExitEvidence>, keeps: (strategyId: string) => (symbol: string) => boolean): StrategyExitEvidence {
  const next: StrategyExitEvidence = {};
  for (const [strategyId, list] of Object.entries(evidence)) {
    const keep = keeps(strategyId);
    const kept = list
      .map((e) => ({ ...e, symbols: e.symbols.filter(keep).sort(codeUnitCompare) }))
      .filter((e) => e.symbols.length > 0)
      .sort((a, b) => effectiveMs(a.effectiveAt) - effectiveMs(b.effectiveAt));
    if (kept.length > 0) next[strategyId] = kept;
  }
  return next;
}

// Per strategy, whether a symbol is still its own: held, or targeted by its signal here.
function stillOwned(signals: Readonly<Record<string, Pick<EvidenceSignal, "targetPositions"> | undefined>>, held: ReadonlySet<string>) {
  return (strategyId: string) => {
    const targeted = targetedSymbols(signals[strategyId]);
    return (symbol: string) => held.has(symbol) || targeted.has(symbol);
  };
}

// The evidence without the symbols the account no longer holds (heldSymbols of a snapshot) that
// the strategy's signal here does not target: sold to zero, by its exit or by hand, they are the
// strategy's no more, and shares of them bought later are not its own. Every snapshot applies it,
// so a holding bought after an exit never meets the proof of that exit. Entries in effect order.
export function forgetSoldExits(
  evidence: Readonly<StrategyExitEvidence>,
  signals: Readonly<Record<string, Pick<EvidenceSignal, "targetPositions"> | undefined>>,
  held: ReadonlySet<string>,
): Readonly<StrategyExitEvidence> {
  const keeps = stillOwned(signals, held);
  // Gives `evidence` itself when every symbol stays: a poll that sells nothing stores nothing.
  const drops = Object.entries(evidence).some(([strategyId, list]) => {
    const keep = keeps(strategyId);
    return list.some((e) => !e.symbols.every(keep));
  });
  return drops ? pruned(evidence, keeps) : evidence;
}

// The symbols these strategies still own that their kept signal targeted: what a run of them
// sells when their signals now target them no more, until none is left. A symbol a kept signal
// only allowed (kept by a state saved before only targets were kept) is left alone.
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
    return targetedSymbols({ targetPositions: Array.isArray(positions) ? positions.filter((p) => typeof p?.symbol === "string") : [] });
  } catch {
    return new Set();
  }
}

// What a run passes for its exits: of its execution symbols, those outside the allowlists of its
// due strategies' signals (`runSignals`: a held strategy's signal backs no order) that a kept
// signal of one of those strategies, in effect before that strategy's signal, targeted; and those
// signals, once each (the core takes no more than one per such symbol).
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
      const found = (evidence[strategyId] ?? []).find((e) => e.symbols.includes(symbol) && targetsOf(e.signal.payload).has(symbol) && effectiveMs(e.effectiveAt) < inForce);
      if (!found) continue;
      symbols.push(symbol);
      if (!signals.some((s) => s.payloadHash === found.signal.payloadHash)) signals.push({ ...found.signal });
      break;
    }
  }
  return { symbols, signals };
}
