// What the views derive from a strategy's research holdings.
import { codeUnitCompare } from "../domain/text";
import type { StrategyHolding } from "../types/service";

// The asset of the only position, or the selected asset of several, without a trailing weight.
export function holdingLabel(holding: StrategyHolding): string {
  const label = holding.positions.length === 1 ? holding.positions[0]!.asset : (holding.selectedAsset ?? "");
  return label.replace(/\s+\d+(?:\.\d+)?%$/, "");
}

function round8(value: number | null | undefined): number | null {
  return typeof value === "number" ? Math.round(value * 1e8) / 1e8 : null;
}

function holdingKey(holding: StrategyHolding): string {
  const positions = holding.positions
    .map((p) => ({ asset: p.asset, weight: round8(p.weight) }))
    .sort((a, b) => codeUnitCompare(a.asset, b.asset));
  return JSON.stringify([positions, holding.selectedAsset ?? null, round8(holding.targetWeight)]);
}

export function sameHolding(a: StrategyHolding, b: StrategyHolding): boolean {
  return holdingKey(a) === holdingKey(b);
}
