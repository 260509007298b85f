// The kept evidence of what each strategy still owns: the last signal that targeted each symbol,
// across adoptions and snapshots, and what a run passes to the core for its exits.
import { describe, expect, it } from "vitest";
import { exitEvidenceFor, forgetSoldExits, heldSymbols, ownedTargetSymbols, recordExitEvidence, type EvidenceSignal, type StrategyExitEvidence } from "../../../src/domain/signals";

interface TestSignal extends EvidenceSignal {
  id: string;
}

// A signal of `id`, in effect from `day` (of March 2026), allowing `allowed` and targeting `targets`.
function signal(id: string, day: number, allowed: string[], targets: string[] = allowed): TestSignal {
  return {
    id,
    effectiveAt: `2026-03-${String(day).padStart(2, "0")}T14:00:00.000Z`,
    payloadHash: `hash-${id}`,
    allowedInstruments: allowed,
    targetPositions: targets.map((symbol) => ({ symbol, weight: 0.1 })),
  };
}

const envelope = (s: TestSignal) => ({
  payload: JSON.stringify({ signal_id: s.id, target_positions: s.targetPositions }),
  payloadHash: s.payloadHash,
  signature: `sig-${s.id}`,
  signatureAlgorithm: "Ed25519",
  signatureKeyId: "k",
});

// Who holds each symbol, strategy by strategy: "alpha: QQQ<-a1 SPY<-a2".
function holders(evidence: StrategyExitEvidence): string[] {
  return Object.entries(evidence).map(
    ([strategy, list]) => `${strategy}: ${list.flatMap((e) => e.symbols.map((s) => `${s}<-${JSON.parse(e.signal.payload).signal_id}`)).join(" ")}`,
  );
}

describe("kept exit evidence", () => {
  // Each step adopts signals, with or without a snapshot of what the account holds.
  type Step = { adopt: Record<string, TestSignal>; held?: string[] };
  const cases: Array<{ name: string; steps: Step[]; expected: string[] }> = [
    {
      name: "each symbol is held by the last signal that targeted it; one only allowed is not the strategy's",
      steps: [{ adopt: { alpha: signal("a1", 16, ["qqq ", "SPY", "TLT"], ["QQQ"]) } }, { adopt: { alpha: signal("a2", 17, ["SPY"]) } }],
      expected: ["alpha: QQQ<-a1 SPY<-a2"],
    },
    {
      // The exit that the broker rejected: SPY is still held and still allowed, no longer targeted.
      name: "a held symbol the new signal only allows stays with the signal that targeted it",
      steps: [
        { adopt: { alpha: signal("a1", 16, ["QQQ", "SPY"]) }, held: ["SPY"] },
        { adopt: { alpha: signal("a2", 17, ["QQQ", "SPY"], ["QQQ"]) }, held: ["SPY"] },
        { adopt: { alpha: signal("a3", 18, ["QQQ", "SPY"], ["QQQ"]) }, held: ["QQQ", "SPY"] },
      ],
      expected: ["alpha: SPY<-a1 QQQ<-a3"],
    },
    {
      name: "a signal adopted again changes nothing, and an older one never takes a symbol back",
      steps: [{ adopt: { alpha: signal("a2", 17, ["SPY"]) } }, { adopt: { alpha: signal("a1", 16, ["QQQ", "SPY"]) } }, { adopt: { alpha: signal("a2", 17, ["SPY"]) } }],
      expected: ["alpha: QQQ<-a1 SPY<-a2"],
    },
    {
      name: "a symbol the account no longer holds and the signal no longer names is forgotten",
      steps: [{ adopt: { alpha: signal("a1", 16, ["QQQ", "TLT"]) } }, { adopt: { alpha: signal("a2", 17, ["SPY"]) }, held: ["TLT"] }],
      expected: ["alpha: TLT<-a1 SPY<-a2"],
    },
    {
      name: "without a snapshot nothing is forgotten",
      steps: [{ adopt: { alpha: signal("a1", 16, ["QQQ"]) } }, { adopt: { alpha: signal("a2", 17, ["SPY"]) } }],
      expected: ["alpha: QQQ<-a1 SPY<-a2"],
    },
    {
      name: "each strategy keeps its own, and one that names nothing held any more is dropped",
      steps: [
        { adopt: { alpha: signal("a1", 16, ["QQQ"]), beta: signal("b1", 16, ["TLT"]) } },
        { adopt: { alpha: signal("a2", 17, ["SPY"]), beta: signal("b2", 17, ["SPY"]) }, held: ["QQQ"] },
      ],
      expected: ["alpha: QQQ<-a1 SPY<-a2", "beta: SPY<-b2"],
    },
  ];
  it.each(cases)("$name", ({ steps, expected }) => {
    let evidence: StrategyExitEvidence = {};
    for (const step of steps) evidence = recordExitEvidence(evidence, step.adopt, envelope, step.held ? new Set(step.held) : null);
    expect(holders(evidence)).toEqual(expected);
  });

  it("a symbol sold to zero is the strategy's no more: shares bought by hand later are not brought back", () => {
    const a1 = signal("a1", 16, ["TLT", "SPY"]);
    const a2 = signal("a2", 17, ["SPY"]);
    let evidence = recordExitEvidence(recordExitEvidence({}, { alpha: a1 }, envelope, new Set(["TLT"])), { alpha: a2 }, envelope, new Set(["TLT"]));
    expect(holders(evidence)).toEqual(["alpha: TLT<-a1 SPY<-a2"]);
    // The exit's sell did not complete: still held, still the strategy's, at every snapshot.
    expect(forgetSoldExits(evidence, { alpha: a2 }, heldSymbols([{ symbol: "TLT", quantity: 40 }]))).toBe(evidence);
    // Sold to zero (a remainder below a share is nothing a whole-share exit can sell).
    evidence = forgetSoldExits(evidence, { alpha: a2 }, heldSymbols([{ symbol: "TLT", quantity: 0.4 }, { symbol: "SPY", quantity: 0 }]));
    expect(holders(evidence)).toEqual(["alpha: SPY<-a2"]);
    // The user buys 40 TLT by hand; neither a snapshot nor a refresh gives TLT back to alpha.
    const bought = new Set(["TLT"]);
    expect(forgetSoldExits(evidence, { alpha: a2 }, bought)).toBe(evidence);
    expect(holders(recordExitEvidence(evidence, { alpha: a2 }, envelope, bought))).toEqual(["alpha: SPY<-a2"]);
    expect(ownedTargetSymbols(evidence, ["alpha"])).toEqual(["SPY"]);
  });

  it("gives the same record back when nothing changed, so nothing is saved", () => {
    const adopt = { alpha: signal("a1", 16, ["QQQ"]) };
    const once = recordExitEvidence({}, adopt, envelope, new Set(["QQQ"]));
    expect(recordExitEvidence(once, adopt, envelope, new Set(["QQQ"]))).toBe(once);
  });

  it("keeps the envelope's five keys as given", () => {
    const evidence = recordExitEvidence({}, { alpha: signal("a1", 16, ["QQQ"]) }, envelope, null);
    expect(evidence.alpha).toEqual([{ effectiveAt: "2026-03-16T14:00:00.000Z", symbols: ["QQQ"], signal: envelope(signal("a1", 16, ["QQQ"])) }]);
  });
});

describe("a run's exits", () => {
  const a1 = signal("a1", 16, ["DIA", "QQQ", "SPY", "TLT"], ["QQQ", "SPY", "TLT"]);
  const b1 = signal("b1", 16, ["IWM"]);
  const kept = recordExitEvidence(recordExitEvidence({}, { alpha: a1, beta: b1 }, envelope, null), { alpha: signal("a2", 17, ["SPY"]) }, envelope, null);

  const cases: Array<{ name: string; run: Record<string, EvidenceSignal>; symbols: string[]; proven: string[]; signals: string[] }> = [
    { name: "a symbol the run's strategy named before is proven by that signal", run: { alpha: signal("a2", 17, ["SPY"]) }, symbols: ["QQQ", "SPY"], proven: ["QQQ"], signals: ["a1"] },
    { name: "one signal proves several symbols and goes once", run: { alpha: signal("a2", 17, ["SPY"]) }, symbols: ["tlt", "QQQ", "SPY"], proven: ["QQQ", "TLT"], signals: ["a1"] },
    { name: "a symbol the earlier signal only allowed is not proven", run: { alpha: signal("a2", 17, ["SPY"]) }, symbols: ["DIA", "SPY"], proven: [], signals: [] },
    { name: "another strategy's evidence proves nothing for this run", run: { alpha: signal("a2", 17, ["SPY"]) }, symbols: ["IWM", "SPY"], proven: [], signals: [] },
    { name: "a symbol inside the run's allowlists needs no proof", run: { alpha: signal("a2", 17, ["SPY"]), beta: signal("b2", 17, ["QQQ"]) }, symbols: ["QQQ", "SPY"], proven: [], signals: [] },
    { name: "evidence not earlier than the signal in force proves nothing", run: { alpha: signal("a0", 16, ["SPY"]) }, symbols: ["QQQ", "SPY"], proven: [], signals: [] },
  ];
  it.each(cases)("$name", ({ run, symbols, proven, signals }) => {
    const exits = exitEvidenceFor(kept, run, symbols);
    expect(exits.symbols).toEqual(proven);
    expect(exits.signals.map((s) => JSON.parse(s.payload).signal_id)).toEqual(signals);
  });

  it("the symbols the strategies still own of their kept signals' targets are the ones their runs sell", () => {
    expect(ownedTargetSymbols(kept, ["alpha"])).toEqual(["QQQ", "SPY", "TLT"]);
    expect(ownedTargetSymbols(kept, ["alpha", "beta"])).toEqual(["IWM", "QQQ", "SPY", "TLT"]);
    expect(ownedTargetSymbols(kept, ["gamma"])).toEqual([]);
  });
});
