// The words that give away an untranslated text: every English word of the page's English tables
// but the few that the Chinese texts use as they are (product and broker names, "ET", "OAuth"),
// and the names of the fixed data (brokers, strategies) that either page shows as they came.
// The few are a fixed list, not read from the Chinese tables, so an English word that slips into
// a Chinese table is caught too.
import * as appText from "../../src/i18n/app_text";
import * as brokerSettings from "../../src/i18n/broker_settings";
import * as catalog from "../../src/i18n/catalog";
import * as health from "../../src/i18n/health";
import * as localViews from "../../src/i18n/local_views";
import * as nextRun from "../../src/i18n/next_run";
import * as runLogs from "../../src/i18n/run_logs";
import * as runs from "../../src/i18n/runs";
import * as scheduler from "../../src/i18n/scheduler";
import * as shell from "../../src/i18n/shell";
import * as simulation from "../../src/i18n/simulation";
import * as words from "../../src/i18n/words";
import * as workspace from "../../src/i18n/workspace";
import { BROKER_LABELS } from "../../src/domain/simulation";
import { fixtureModel } from "../../tests/views/fixture";
import { LOCAL_CATALOG } from "./local_scenes";

const MODULES: unknown[] = [appText, brokerSettings, catalog, health, localViews, nextRun, runLogs, runs, scheduler, shell, simulation, words, workspace];

// A text's arguments: a placeholder that also reads as a list, for the texts that join names.
const PLACEHOLDERS: unknown[][] = [
  ["«1»", "«2»", "«3»", "«4»"],
  [["«1»"], ["«2»"], ["«3»"], ["«4»"]],
  ["«1»", ["«2»"], ["«3»"], ["«4»"]],
];

function texts(value: unknown, out: string[], depth = 0): void {
  if (depth > 6) return;
  if (typeof value === "string") out.push(value);
  else if (typeof value === "function") {
    for (const args of PLACEHOLDERS) {
      try {
        const text = (value as (...a: unknown[]) => unknown)(...args);
        if (typeof text === "string") {
          out.push(text);
          return;
        }
      } catch {
        // Another kind of argument; the next placeholder.
      }
    }
  } else if (Array.isArray(value)) for (const item of value) texts(item, out, depth + 1);
  else if (value && typeof value === "object") for (const item of Object.values(value)) texts(item, out, depth + 1);
}

// The halves of every table in the modules: any object with both locales' keys.
function halves(value: unknown, found: Array<{ en: unknown; zh: unknown }>, depth = 0): void {
  if (!value || typeof value !== "object" || depth > 3) return;
  const table = value as Record<string, unknown>;
  if ("en" in table && "zh-CN" in table) {
    found.push({ en: table.en, zh: table["zh-CN"] });
    return;
  }
  for (const item of Object.values(table)) halves(item, found, depth + 1);
}

export const CHINESE_USES = new Set([
  "api", "app", "cash", "client", "desktop", "et", "etf", "gateway", "ib", "ibkr", "id", "linux", "longbridge", "mac", "oauth", "production", "staging", "tws", "ventorel", "windows", "wsl",
]);

const WORD = /[A-Za-z]+(?:'[a-z]+)?/g;

function wordsOf(list: readonly string[]): Set<string> {
  const out = new Set<string>();
  for (const text of list) for (const word of text.match(WORD) ?? []) out.add(word.toLowerCase());
  return out;
}

export function pageWords(): { english: string[]; names: string[] } {
  const tables: Array<{ en: unknown; zh: unknown }> = [];
  for (const module of MODULES) halves(module, tables);
  const en: string[] = [];
  for (const table of tables) texts(table.en, en);
  const english = [...wordsOf(en)].filter((word) => word.length >= 2 && !CHINESE_USES.has(word)).sort();
  const model = fixtureModel("en");
  const names = new Set<string>([...Object.values(BROKER_LABELS), "Interactive Brokers", ...model.catalog.map((s) => s.name), ...model.allocations.map((a) => a.strategyName), ...LOCAL_CATALOG.map((s) => String(s.name))]);
  // Longest first, so a name inside another is taken out after it.
  return { english, names: [...names].sort((a, b) => b.length - a.length) };
}
