// The page's two languages. Every text table holds one object per locale with the same keys,
// grouped at most one level deep; a value is a text or a function of one or two arguments.

export type Locale = "zh-CN" | "en";

export const DEFAULT_LOCALE: Locale = "zh-CN";

export const LANGUAGES: ReadonlyArray<{ locale: Locale; label: string; shortLabel: string }> = [
  { locale: "en", label: "English", shortLabel: "EN" },
  { locale: "zh-CN", label: "简体中文", shortLabel: "简中" },
];

export type TextArg = string | number;
export type TextValue = string | ((value: TextArg, value2?: TextArg) => string);
export type TextTable = { [key: string]: TextValue | { [key: string]: TextValue } };

export function isLocale(value: unknown): value is Locale {
  return value === "zh-CN" || value === "en";
}

// Both halves of one table: the Chinese one is typed by the English one, so a key missing on
// either side does not compile.
export function bilingual<T extends TextTable>(en: T, zh: NoInfer<T>): Record<Locale, T> {
  return { en, "zh-CN": zh };
}
