import { describe, expect, it } from "vitest";
import {
  SIGNAL_MESSAGES as M,
  canonicalText,
  decodeBase64Strict,
  executabilityError,
  loadTrustedKeyTable,
  verifyAndMap,
  verifySignal,
  type VerifiedSignal,
} from "../../../src/domain/signals";
import { TRUSTED_KEYS } from "../../../src/domain/signals/trusted_keys";
import { parseInstant } from "../../../src/domain/time";
import { closeFinalFields, preCloseFields, signed, v2Fields } from "../../support/signing";

function answer(signal: unknown, keys = TRUSTED_KEYS): string | null {
  try {
    verifySignal(signal, keys);
    return null;
  } catch (error) {
    return (error as Error).message;
  }
}

const without = (fields: Record<string, unknown>, ...keys: string[]) => {
  const copy = { ...fields };
  for (const key of keys) delete copy[key];
  return copy;
};

describe("signal verification rules", () => {
  const rows: Array<[string, Record<string, unknown>, string | null]> = [
    ["version 2", v2Fields(), null],
    ["version 4", v2Fields({ signal_version: 4 }), M.version],
    ["version as text", v2Fields({ signal_version: "2" }), M.version],
    ["pre-close", preCloseFields(), null],
    ["v3 without supersedes key", without(preCloseFields(), "supersedes_signal_id"), M.v3Incomplete],
    ["v3 with a blank profile", preCloseFields({ execution_profile: " " }), M.v3Incomplete],
    ["v3 cutoff after effective", preCloseFields({ data_cutoff_at: "2026-03-20T19:00:01Z" }), M.v3Times],
    ["v3 cutoff equal to effective", preCloseFields({ data_cutoff_at: "2026-03-20T19:00:00Z" }), null],
    ["v3 effective equal to expiry", preCloseFields({ effective_at: "2026-03-20T20:00:00Z" }), M.v3Times],
    ["pre-close window start before effective", preCloseFields({ execution_window_start: "2026-03-20T18:59:59Z" }), M.v3PreCloseWindow],
    ["pre-close window end before expiry", preCloseFields({ execution_window_end: "2026-03-20T19:59:59Z" }), M.v3PreCloseWindow],
    ["pre-close window unparsable", preCloseFields({ execution_window_start: "soon" }), M.v3PreCloseWindow],
    ["close-final with both windows null", closeFinalFields(), null],
    ["close-final without the window keys", without(closeFinalFields(), "execution_window_start", "execution_window_end"), M.v3FinalWindow],
    ["close-final with a window end", closeFinalFields({ execution_window_end: "2026-03-21T13:00:00Z" }), M.v3FinalWindow],
    ["reconciled passes verification", closeFinalFields({ signal_phase: "reconciled" }), null],
    ["unknown phase", closeFinalFields({ signal_phase: "intraday" }), M.v3Phase],
    ["empty allowlist", v2Fields({ allowed_instruments: [], target_mode: "cash", target_positions: [], cash_weight: 1 }), M.allowlistEmpty],
    ["lower-case allowlist entry", v2Fields({ allowed_instruments: ["qqq", "SPY"] }), M.allowlistNotCanonical],
    ["allowlist entry with a leading blank", v2Fields({ allowed_instruments: [" QQQ", "SPY"] }), M.allowlistNotCanonical],
    ["CASH in the allowlist", v2Fields({ allowed_instruments: ["QQQ", "SPY", "CASH"] }), M.allowlistNotCanonical],
    ["repeated allowlist entry", v2Fields({ allowed_instruments: ["QQQ", "SPY", "QQQ"] }), M.allowlistNotCanonical],
    ["target outside the allowlist", v2Fields({ target_positions: [{ symbol: "IWM", weight: 0.9 }] }), M.targets],
    ["repeated target", v2Fields({ target_positions: [{ symbol: "SPY", weight: 0.45 }, { symbol: "SPY", weight: 0.45 }] }), M.targets],
    ["target weight 0", v2Fields({ target_positions: [{ symbol: "SPY", weight: 0 }], cash_weight: 1 }), M.targets],
    ["target weight above 1", v2Fields({ target_positions: [{ symbol: "SPY", weight: 1.1 }], cash_weight: 0 }), M.targets],
    ["cash weight negative", v2Fields({ target_positions: [{ symbol: "SPY", weight: 1 }], cash_weight: -0.1 }), M.cashWeight],
    [
      "weights 0.45 + 0.35 + 0.15 + 0.05 and cash 0",
      v2Fields({
        allowed_instruments: ["A", "B", "C", "D"],
        target_positions: [
          { symbol: "A", weight: 0.45 },
          { symbol: "B", weight: 0.35 },
          { symbol: "C", weight: 0.15 },
          { symbol: "D", weight: 0.05 },
        ],
        cash_weight: 0,
      }),
      null,
    ],
    ["weights short of one", v2Fields({ cash_weight: 0.099998 }), M.total],
    ["cash mode with a target", v2Fields({ target_mode: "cash", target_positions: [{ symbol: "SPY", weight: 0.5 }], cash_weight: 0.5 }), M.cashInvested],
    ["positions mode without targets", v2Fields({ target_positions: [], cash_weight: 1 }), M.noTargets],
  ];
  it.each(rows)("%s", (_name, fields, expected) => {
    expect(answer(signed(fields))).toBe(expected);
  });

  it("checks the lifecycle before the signature, and the signature before the content", () => {
    const tampered = { ...signed(preCloseFields()), signal_version: 4 };
    expect(answer(tampered)).toBe(M.version);
    const unsignedContent = { ...signed(v2Fields()), allowed_instruments: ["qqq", "SPY"] };
    expect(answer(unsignedContent)).toBe(M.hash);
  });

  it("refuses every signal when the key table did not parse", () => {
    expect(answer(signed(v2Fields()), loadTrustedKeyTable("{not json", "production"))).toBe(M.unknownKey);
  });
});

describe("trusted key table", () => {
  const text = JSON.stringify({
    "desktop-ed25519-production-2026-07": "a",
    "desktop-ed25519-staging-2026-07": "b",
    "": "c",
    "desktop-ed25519-rotation-2027-01": "",
    "desktop-ed25519-other-2027-02": 5,
  });

  it("keeps non-staging ids with text keys in a production build and is frozen", () => {
    const table = loadTrustedKeyTable(text, "production");
    expect(table).toEqual({ "desktop-ed25519-production-2026-07": "a" });
    expect(Object.isFrozen(table)).toBe(true);
  });

  it("keeps only staging ids in a staging build", () => {
    expect(loadTrustedKeyTable(text, "staging")).toEqual({ "desktop-ed25519-staging-2026-07": "b" });
  });

  it("is empty for text that is not an object", () => {
    expect(loadTrustedKeyTable("[1]", "production")).toEqual({});
    expect(loadTrustedKeyTable("", "production")).toEqual({});
  });

  it("of this build holds the test build's two trusted ids and no staging id", () => {
    expect(Object.keys(TRUSTED_KEYS).sort()).toEqual(["desktop-ed25519-production-2026-07", "desktop-ed25519-rotation-2027-01"]);
  });
});

describe("strict Base64", () => {
  it.each([
    ["AAAA", [0, 0, 0]],
    ["AQ==", [1]],
    ["AQI=", [1, 2]],
    ["", []],
  ])("decodes %j", (text, bytes) => {
    expect(Array.from(decodeBase64Strict(text)!)).toEqual(bytes);
  });

  it.each(["AQ", "AQ=", "AR==", "AQJ=", "A Q==", "AQ==\n", "AQ-_", "=AQ=", "A===", "AQ==AQ=="])("refuses %j", (text) => {
    expect(decodeBase64Strict(text)).toBeNull();
  });
});

describe("canonical text", () => {
  it("writes a null supersedes id and leaves absent keys out", () => {
    const text = canonicalText(closeFinalFields());
    expect(text).toContain('"supersedes_signal_id":null');
    expect(text).toContain('"execution_window_end":null,"execution_window_start":null');
    expect(canonicalText(without(closeFinalFields(), "execution_window_end"))).not.toContain("execution_window_end");
  });

  it("of a version 2 signal holds none of the version 3 keys even when present", () => {
    const text = canonicalText({ ...preCloseFields(), signal_version: 2 });
    for (const key of ["signal_phase", "data_cutoff_at", "supersedes_signal_id", "execution_window_start"]) {
      expect(text).not.toContain(key);
    }
  });

  it("sorts keys at every depth and keeps array order", () => {
    expect(canonicalText({ signal_version: 2, target_positions: [{ weight: 1, symbol: "B", a: { z: 1, b: [2, 1] } }, { symbol: "A" }] })).toBe(
      '{"signal_version":2,"target_positions":[{"a":{"b":[2,1],"z":1},"symbol":"B","weight":1},{"symbol":"A"}]}',
    );
  });
});

describe("executability", () => {
  const NOW = parseInstant("2026-03-20T19:45:00Z")!;
  const AFTER_CLOSE = parseInstant("2026-03-20T21:00:00Z")!;
  const record = (fields: Record<string, unknown>) => verifyAndMap(signed(fields), TRUSTED_KEYS);
  const change = (r: VerifiedSignal, patch: Partial<VerifiedSignal> | ((r: Record<string, unknown>) => void)) => {
    const copy = structuredClone(r) as unknown as Record<string, unknown>;
    if (typeof patch === "function") patch(copy);
    else Object.assign(copy, patch);
    return copy as unknown as VerifiedSignal;
  };
  const pre = record(preCloseFields());
  const final = record(closeFinalFields());
  const v2 = record(v2Fields());

  const rows: Array<[string, VerifiedSignal, string, number, string | null]> = [
    ["version 2", v2, "alpha", NOW, null],
    ["another strategy", v2, "beta", NOW, "strategy ID mismatch"],
    ["restored, not verified again", change(v2, { signatureVerified: false }), "alpha", NOW, "signature is not verified"],
    ["effective unparsable", change(v2, { effectiveAt: "later" }), "alpha", NOW, "effective or expiry time is invalid"],
    ["expiry not after effective", change(v2, { expiresAt: "2026-03-20T19:00:00Z" }), "alpha", NOW, "expiry must follow effective time"],
    ["pre-close inside its window", pre, "alpha", NOW, null],
    ["pre-close at the window end", pre, "alpha", parseInstant("2026-03-20T20:00:00Z")!, "v3 pre-close execution window is not active"],
    ["pre-close at the window start", pre, "alpha", parseInstant("2026-03-20T19:40:00Z")!, null],
    ["pre-close with another profile", change(pre, { executionProfile: "reference_only" }), "alpha", NOW, "v3 execution profile is not approved for IBKR"],
    ["v3 without supersedes key", change(pre, (r) => delete r.supersedesSignalId), "alpha", NOW, "v3 signal lifecycle fields are incomplete"],
    ["v3 cutoff after effective", change(pre, { dataCutoffAt: "2026-03-20T19:30:00Z" }), "alpha", NOW, "v3 data cutoff is invalid"],
    ["close-final reference only", final, "alpha", AFTER_CLOSE, null],
    ["close-final with its own profile", change(final, { executionProfile: "ibkr_close_final_v1" }), "alpha", AFTER_CLOSE, null],
    ["close-final with the pre-close profile", change(final, { executionProfile: "ibkr_preclose_protected_v1" }), "alpha", AFTER_CLOSE, "v3 completed-close execution profile is not approved for IBKR"],
    ["close-final with a window", change(final, { executionWindowStart: "2026-03-20T19:40:00Z" }), "alpha", AFTER_CLOSE, "v3 completed-close signal must not carry an execution window"],
    ["reconciled", change(final, { signalPhase: "reconciled" }), "alpha", AFTER_CLOSE, "v3 signal phase is not executable"],
    ["duplicate allowlist", change(v2, { allowedInstruments: ["SPY", "SPY"] }), "alpha", NOW, "instrument allowlist contains duplicates"],
    ["lower-case allowlist", change(v2, { allowedInstruments: ["spy"] }), "alpha", NOW, "instrument allowlist is not canonical"],
    ["target outside allowlist", change(v2, { allowedInstruments: ["SPY"] }), "alpha", NOW, "target symbol is outside the canonical allowlist"],
    ["weights off", change(v2, { cashWeight: 0.2 }), "alpha", NOW, "target and cash weights do not total one"],
  ];
  it.each(rows)("%s", (_name, signal, strategyId, now, expected) => {
    expect(executabilityError(signal, strategyId, now)).toBe(expected);
  });

  // A strategy that is not due holds its part on a signal whose window may have ended; it is held
  // to every other rule, and a window not yet begun still fails.
  const TOMORROW_1005 = parseInstant("2026-03-23T14:05:00Z")!;
  it.each([
    ["held after its pre-close window", pre, TOMORROW_1005, null],
    ["held before its window", pre, parseInstant("2026-03-20T19:39:59Z")!, "v3 pre-close execution window is not active"],
    ["held with another profile", change(pre, { executionProfile: "reference_only" }), TOMORROW_1005, "v3 execution profile is not approved for IBKR"],
    ["held, weights off", change(v2, { cashWeight: 0.2 }), TOMORROW_1005, "target and cash weights do not total one"],
  ] as const)("%s", (_name, signal, now, expected) => {
    expect(executabilityError(signal, "alpha", now, true)).toBe(expected);
    expect(executabilityError(signal, "alpha", now, false)).not.toBeNull();
  });
});

describe("verified record", () => {
  it("keeps target positions as received and only the fields the signal has", () => {
    const fields = v2Fields({ target_positions: [{ symbol: "SPY", weight: 0.9, note: { a: 1 } }] });
    const record = verifyAndMap(signed(fields), TRUSTED_KEYS);
    expect(record.targetPositions).toEqual([{ symbol: "SPY", weight: 0.9, note: { a: 1 } }]);
    expect(record).not.toHaveProperty("signalPhase");
    expect(record).not.toHaveProperty("supersedesSignalId");
    expect(record).toMatchObject({ signatureAlgorithm: "Ed25519", signatureVerified: true, revoked: false });
    expect(verifyAndMap(signed(closeFinalFields()), TRUSTED_KEYS)).toMatchObject({ supersedesSignalId: null, executionWindowStart: null });
  });
});
