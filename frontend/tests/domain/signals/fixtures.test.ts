// The signal fixtures the core's tests check too (tests/frontend_fixtures): the page must accept
// every fixture the core accepts, refuse the tampered ones, and rebuild exactly the text the core
// was checked with.
import * as ed from "@noble/ed25519";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { canonicalText, executabilityError, recordPayload, verifyAndMap, verifySignal } from "../../../src/domain/signals";
import { decodeBase64Strict } from "../../../src/domain/signals/base64";
import { TRUSTED_KEYS } from "../../../src/domain/signals/trusted_keys";
import { parseInstant } from "../../../src/domain/time";

interface Fixture {
  name: string;
  now: string;
  signal: Record<string, unknown>;
  payload: string;
  page: string | null;
  executable: string | null;
  core: string | null;
  valid_with_cofactor?: boolean;
}

const FILE = fileURLToPath(new URL("../../../../tests/fixtures/signals.json", import.meta.url));
const { fixtures } = JSON.parse(readFileSync(FILE, "utf8")) as { fixtures: Fixture[] };

function pageAnswer(signal: unknown): string | null {
  try {
    verifySignal(signal, TRUSTED_KEYS);
    return null;
  } catch (error) {
    expect((error as Error).name).toBe("SignalVerificationError");
    return (error as Error).message;
  }
}

describe("shared signal fixtures", () => {
  it("cover accepted and refused signals on both sides", () => {
    expect(fixtures.some((f) => f.core === null)).toBe(true);
    expect(fixtures.some((f) => f.page !== null)).toBe(true);
    expect(fixtures.some((f) => f.valid_with_cofactor && f.core !== null && f.page !== null)).toBe(true);
  });

  it.each(fixtures.map((f) => [f.name, f] as const))("%s", (_name, fixture) => {
    // What the page would send the core is the text the core's test verified.
    expect(canonicalText(fixture.signal)).toBe(fixture.payload);
    expect(pageAnswer(fixture.signal)).toBe(fixture.page);
    if (fixture.valid_with_cofactor) {
      // The case is one that ZIP 215's cofactored rule passes; the page must still refuse it.
      const envelope = fixture.signal.signature as { key_id: string; value: string };
      const bytes = new TextEncoder().encode(fixture.payload);
      const key = decodeBase64Strict(TRUSTED_KEYS[envelope.key_id]!)!;
      expect(ed.verify(decodeBase64Strict(envelope.value)!, bytes, key)).toBe(true);
    }
    if (fixture.core === null) expect(fixture.page).toBeNull();
    if (fixture.page !== null) return;
    const record = verifyAndMap(fixture.signal, TRUSTED_KEYS);
    expect(recordPayload(record)).toBe(fixture.payload);
    expect(Buffer.from(recordPayload(record), "utf8")).toEqual(Buffer.from(fixture.payload, "utf8"));
    expect(record.targetPositions).toEqual(fixture.signal.target_positions);
    expect(executabilityError(record, record.strategyId, parseInstant(fixture.now)!)).toBe(fixture.executable);
  });
});
