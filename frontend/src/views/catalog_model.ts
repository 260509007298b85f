// What the catalog shows of a strategy's published fields.
import type { Locale } from "../i18n";
import { catalogWords } from "../i18n/local_views";
import type { CatalogStrategy, HoldingPosition } from "../types/service";
import { newYorkTimeText } from "../ui/new_york_time";

export function marketLabel(market: string, locale: Locale): string {
  const known = catalogWords[locale].markets as Record<string, string>;
  return Object.hasOwn(known, market) ? known[market]! : market.replaceAll("_", " ");
}

// One decimal percent of a fraction; "--" when the service sent none.
export function onePercent(value: unknown): string {
  return typeof value === "number" && Number.isFinite(value) ? `${(value * 100).toFixed(1)}%` : "--";
}

export function twoDecimals(value: unknown): string {
  return typeof value === "number" && Number.isFinite(value) ? value.toFixed(2) : "--";
}

// A service word in the page's language: a known value from its table (in any case), an unknown
// one as it came, "--" for none.
export function wordOf(table: Readonly<Record<string, string>>, value: unknown): string {
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  if (typeof value !== "string" || value.trim() === "") return "--";
  const key = value.trim().toLowerCase();
  return Object.hasOwn(table, key) ? table[key]! : value;
}

export const riskLevelWord = (value: unknown, locale: Locale) => wordOf(catalogWords[locale].riskLevels, value);
export const difficultyWord = (value: unknown, locale: Locale) => wordOf(catalogWords[locale].difficulties, value);
export const statusWord = (value: unknown, locale: Locale) => wordOf(catalogWords[locale].statuses, value);
export const accessWord = (value: unknown, locale: Locale) => wordOf(catalogWords[locale].access, value);
export const environmentWord = (value: unknown, locale: Locale) => wordOf(catalogWords[locale].environment, value);

// The catalog's update time as the page writes times; a text that is no time, as it came.
export function updatedText(value: unknown, locale: Locale): string {
  if (typeof value !== "string" || value.trim() === "") return "--";
  return Number.isFinite(Date.parse(value)) ? newYorkTimeText(value, locale) : value;
}

export function searchCatalog(list: readonly CatalogStrategy[], query: string): CatalogStrategy[] {
  const needle = query.trim().toLowerCase();
  if (needle === "") return [...list];
  return list.filter((s) => [s.name, s.id, s.market, s.summary].some((f) => typeof f === "string" && f.toLowerCase().includes(needle)));
}

export interface HoldingCard {
  asset: string;
  date: string;
  positions: HoldingPosition[];
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

// A holding as the card shows it: the only position's asset, else the selected asset, without a
// trailing weight; the first three positions.
export function holdingCard(value: unknown): HoldingCard | null {
  if (!isObject(value)) return null;
  const positions = (Array.isArray(value.positions) ? value.positions : []).filter(
    (p): p is HoldingPosition => isObject(p) && typeof p.asset === "string" && typeof p.weight === "number",
  );
  const raw = positions.length === 1 ? positions[0]!.asset : typeof value.selectedAsset === "string" ? value.selectedAsset : "";
  const asset = raw.replace(/\s+\d+(?:\.\d+)?%$/, "");
  if (asset === "" && positions.length === 0) return null;
  return { asset, date: typeof value.date === "string" ? value.date : "", positions: positions.slice(0, 3) };
}

// Net value and benchmark as cumulative returns from the window's first point (the benchmark
// from its first non-empty value), and the drawdown from the running peak.
export interface ResearchPoint {
  date: string;
  equityValue: number;
  benchmarkValue?: unknown;
}

export function researchPoints(series: unknown): ResearchPoint[] {
  return (Array.isArray(series) ? series : []).filter(
    (p): p is ResearchPoint =>
      isObject(p) && typeof p.date === "string" && typeof p.equityValue === "number" && Number.isFinite(p.equityValue) && p.equityValue > 0,
  );
}

export function researchCurves(points: readonly ResearchPoint[]): { dates: string[]; strategy: number[]; benchmark: Array<number | null>; drawdown: number[] } {
  const first = points[0]?.equityValue ?? 1;
  const benchBase = points.map((p) => p.benchmarkValue).find((v): v is number => typeof v === "number" && Number.isFinite(v) && v > 0);
  let peak = 0;
  return {
    dates: points.map((p) => p.date),
    strategy: points.map((p) => p.equityValue / first - 1),
    benchmark: points.map((p) =>
      benchBase !== undefined && typeof p.benchmarkValue === "number" && Number.isFinite(p.benchmarkValue) && p.benchmarkValue > 0 ? p.benchmarkValue / benchBase - 1 : null,
    ),
    drawdown: points.map((p) => {
      peak = Math.max(peak, p.equityValue);
      return p.equityValue / peak - 1;
    }),
  };
}
