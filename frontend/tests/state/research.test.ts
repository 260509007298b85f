import { describe, expect, it } from "vitest";
import { holdingLabel, sameHolding } from "../../src/state/research";

describe("research holdings", () => {
  it("labels a holding by its only asset or its selected asset, without a trailing weight", () => {
    expect(holdingLabel({ positions: [{ asset: "SPY 60%", weight: 1 }] })).toBe("SPY");
    expect(holdingLabel({ positions: [{ asset: "A", weight: 0.5 }, { asset: "B", weight: 0.5 }], selectedAsset: "QQQ 12.5%" })).toBe("QQQ");
    expect(holdingLabel({ positions: [], selectedAsset: "TLT" })).toBe("TLT");
  });

  it("compares holdings by sorted positions, selected asset and target weight to 8 decimals", () => {
    const a = { positions: [{ asset: "B", weight: 0.3 }, { asset: "A", weight: 0.7 }], selectedAsset: "A", targetWeight: 0.7 };
    const b = { positions: [{ asset: "A", weight: 0.700000001 }, { asset: "B", weight: 0.3 }], selectedAsset: "A", targetWeight: 0.7000000001 };
    expect(sameHolding(a, b)).toBe(true);
    expect(sameHolding(a, { ...b, targetWeight: 0.71 })).toBe(false);
    expect(sameHolding(a, { ...b, selectedAsset: "B" })).toBe(false);
    expect(sameHolding(a, { ...b, positions: [{ asset: "A", weight: 0.7 }] })).toBe(false);
  });
});
