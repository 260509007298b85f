// The recipe of a simulated portfolio: a weight in percent per strategy, edited in whole steps.

export type Weights = Readonly<Record<string, number>>;

export const STRATEGY_COLOURS = 6;

function positive(value: number | undefined): value is number {
  return typeof value === "number" && Number.isFinite(value) && value > 0;
}

// The weights a fresh view starts from: the workspace's own allocations where the catalog has the
// strategy, else a small default mix of the first catalog strategies.
export function initialWeights(
  catalogIds: readonly string[],
  workspace: ReadonlyArray<{ strategyId: string; weightPercent: number }>,
): Record<string, number> {
  const known = new Set(catalogIds);
  const fromWorkspace: Record<string, number> = {};
  for (const item of workspace) {
    if (known.has(item.strategyId) && positive(item.weightPercent)) fromWorkspace[item.strategyId] = item.weightPercent;
  }
  if (Object.keys(fromWorkspace).length > 0) return fromWorkspace;
  const defaults = catalogIds.length === 1 ? [100] : catalogIds.length === 2 ? [60, 40] : [50, 30, 20];
  const out: Record<string, number> = {};
  catalogIds.slice(0, defaults.length).forEach((id, i) => (out[id] = defaults[i]!));
  return out;
}

export function allocatedPercent(weights: Weights): number {
  return Object.values(weights).reduce((sum, w) => sum + (positive(w) ? w : 0), 0);
}

// The selected strategies in the catalog's order, each with its colour slot.
export function selectedStrategies(catalogIds: readonly string[], weights: Weights): Array<{ strategyId: string; colour: number }> {
  return catalogIds.filter((id) => positive(weights[id])).map((strategyId, i) => ({ strategyId, colour: i % STRATEGY_COLOURS }));
}

// On: a share of what is left, at least 10 and at most 25; off: 0.
export function toggleWeight(weights: Weights, strategyId: string): Record<string, number> {
  if (positive(weights[strategyId])) return { ...weights, [strategyId]: 0 };
  return { ...weights, [strategyId]: Math.min(25, Math.max(10, 100 - allocatedPercent(weights))) };
}

// What the weight field holds: whole steps from 0 to 100, anything else 0.
export function weightFromInput(text: string): number {
  const value = Number(text);
  if (text.trim() === "" || !Number.isFinite(value)) return 0;
  return Math.min(100, Math.max(0, Math.round(value)));
}

// 100 spread over the selected strategies (or the first three of the catalog), to one decimal,
// the last taking what rounding leaves.
export function equalWeights(catalogIds: readonly string[], weights: Weights): Record<string, number> {
  let ids = catalogIds.filter((id) => positive(weights[id]));
  if (ids.length === 0) ids = catalogIds.slice(0, 3);
  if (ids.length === 0) return {};
  const each = Math.floor(1000 / ids.length) / 10;
  const out: Record<string, number> = {};
  ids.forEach((id, i) => (out[id] = i < ids.length - 1 ? each : Math.round((100 - each * (ids.length - 1)) * 10) / 10));
  return out;
}

export function filterStrategies<T extends { name: string; category?: unknown; market?: unknown }>(list: readonly T[], query: string): T[] {
  const needle = query.trim().toLowerCase();
  if (needle === "") return [...list];
  return list.filter((item) =>
    [item.name, item.category, item.market].some((field) => typeof field === "string" && field.toLowerCase().includes(needle)),
  );
}
