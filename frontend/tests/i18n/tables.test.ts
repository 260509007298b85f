import { describe, expect, it } from "vitest";
import {
  DEFAULT_LOCALE,
  LANGUAGES,
  accessSourceText,
  appText,
  brokerSettingsText,
  catalogText,
  gatewayErrorText,
  gatewayPhaseText,
  intentStatusText,
  marketText,
  sideText,
  simulationText,
  workspaceText,
} from "../../src/i18n";
import { GATEWAY_ERROR_COUNT, GATEWAY_PHASE_COUNT } from "../../src/i18n/broker_settings";
import { runLogWords } from "../../src/i18n/run_logs";
import { runText } from "../../src/i18n/runs";

type Table = Record<string, unknown>;

// Key paths one level deep, with the arity of each function value ("text" for a text).
function shape(table: Table, prefix = ""): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [key, value] of Object.entries(table)) {
    if (typeof value === "string") out[prefix + key] = "text";
    else if (typeof value === "function") out[prefix + key] = `function/${value.length}`;
    else if (value && typeof value === "object" && prefix === "") Object.assign(out, shape(value as Table, `${key}.`));
    else out[prefix + key] = `unexpected ${typeof value}`;
  }
  return out;
}

const TABLES: Array<[string, { en: Table; "zh-CN": Table }, number]> = [
  ["appText", appText, 53],
  ["workspace", workspaceText, 201],
  ["brokerSettings", brokerSettingsText, 28],
  ["simulation", simulationText, 49],
  ["catalog", catalogText, 42],
  ["sides", sideText, 3],
  ["intent statuses", intentStatusText, 11],
  ["access sources", accessSourceText, 3],
  ["market", marketText, 1],
  ["run-log words", runLogWords, 61],
];

describe("text tables", () => {
  it.each(TABLES)("%s has the same keys, of the same kind, in both languages", (_name, table, size) => {
    const en = shape(table.en);
    const zh = shape(table["zh-CN"]);
    expect(Object.keys(zh).sort()).toEqual(Object.keys(en).sort());
    expect(zh).toEqual(en);
    expect(Object.keys(en)).toHaveLength(size);
    expect(Object.values(en).filter((kind) => kind.startsWith("unexpected"))).toEqual([]);
  });

  it.each(TABLES)("%s has no empty text and uses every argument in both languages", (_name, table) => {
    for (const locale of ["en", "zh-CN"] as const) {
      for (const [path, kind] of Object.entries(shape(table[locale]))) {
        const [group, key] = path.includes(".") ? path.split(".") : [path, undefined];
        const value = key === undefined ? table[locale][group!] : (table[locale][group!] as Table)[key];
        const text = typeof value === "function" ? (value as (a: unknown, b: unknown) => string)("«1»", "«2»") : (value as string);
        expect(text.trim(), `${locale} ${path}`).not.toBe("");
        if (kind !== "text") expect(text, `${locale} ${path}`).toContain("«1»");
        if (kind === "function/2") expect(text, `${locale} ${path}`).toContain("«2»");
      }
    }
  });

  it("defaults to Chinese and lists both languages", () => {
    expect(DEFAULT_LOCALE).toBe("zh-CN");
    expect(LANGUAGES).toEqual([
      { locale: "en", label: "English", shortLabel: "EN" },
      { locale: "zh-CN", label: "简体中文", shortLabel: "简中" },
    ]);
  });

  it("fills in the arguments of a text", () => {
    expect(appText.en.auditMessages.fetchedSignals(3, 4)).toBe("Refreshed strategy states 3/4");
    expect(appText["zh-CN"].auditMessages.fetchedSignals(3, 4)).toBe("已更新策略状态 3/4");
    expect(catalogText["zh-CN"].count(12)).toBe("12 个策略");
    expect(simulationText.en.applyRequirement.account_loading("IBKR")).toBe(
      "The portfolio will apply automatically when the IBKR account is ready.",
    );
  });

  it("shows managed-gateway phases and errors in Chinese, with a fallback for unknown ones", () => {
    expect([GATEWAY_PHASE_COUNT, GATEWAY_ERROR_COUNT]).toEqual([19, 4]);
    expect(gatewayPhaseText("ready")).toBe("已连接 · 只读");
    expect(gatewayPhaseText("warming_up")).toBe("需要检查：warming_up");
    expect(gatewayPhaseText("toString")).toBe("需要检查：toString");
    expect(gatewayErrorText("gateway_not_installed")).toBe("所选路径没有 IB Gateway；若使用 WSL 或其他外部 Gateway，请保持托管停止并直接连接。");
    expect(gatewayErrorText("spawn failed: EACCES")).toBe("spawn failed: EACCES");
  });
});

describe("the texts of the automatic runs", () => {
  // Each argument gets a marker of its kind: a list, a number or a text.
  const MARKERS: Record<string, unknown> = { names: ["«n1»", "«n2»"], ids: ["«n1»", "«n2»"], symbols: ["«n1»", "«n2»"], count: 7, drift: 1.5 };
  const marker = (name: string, i: number) => MARKERS[name] ?? `«${i + 1}»`;
  const params = (f: (...args: never[]) => string) => /^\(?([^)=]*)\)?\s*=>/.exec(f.toString())![1]!.split(",").map((p) => p.trim()).filter(Boolean);

  it("has the same keys, of the same kind, in both languages", () => {
    const kinds = (locale: "en" | "zh-CN") =>
      Object.fromEntries(Object.entries(runText[locale]).map(([key, value]) => [key, typeof value === "function" ? `function/${value.length}` : "text"]));
    expect(kinds("zh-CN")).toEqual(kinds("en"));
  });

  it("uses every argument in both languages and leaves no text empty", () => {
    for (const locale of ["en", "zh-CN"] as const) {
      for (const [key, value] of Object.entries(runText[locale])) {
        if (typeof value === "string") {
          expect(value.trim(), `${locale} ${key}`).not.toBe("");
          continue;
        }
        const names = params(value);
        const text = (value as (...args: unknown[]) => string)(...names.map(marker));
        names.forEach((name, i) => {
          const shown = MARKERS[name] ?? `«${i + 1}»`;
          for (const part of Array.isArray(shown) ? shown : [shown]) expect(text, `${locale} ${key} ${name}`).toContain(String(part));
        });
      }
    }
  });
});
