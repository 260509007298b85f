// A text the page keeps in its records (a run's outcome, an audit event, a run-log message) is
// kept as the key of its table function and the facts it was given, and written in the language
// the page shows when it is read. The text written at the time stays beside it: older records
// hold only that, and a key this build does not know falls back to it.
import { gateRefusalMessage, type GateText } from "./gates";
import type { Locale } from "./locale";
import { appText } from "./app_text";
import { portfolioApplyText } from "./local_views";
import { runText, type RunTexts } from "./runs";
import { schedulerText, type SchedulerTexts } from "./scheduler";
import { shellText } from "./shell";

export type StoredArg = string | number | StoredText | readonly StoredArg[];

export interface StoredText {
  key: string;
  args?: readonly StoredArg[];
}

type Table = Readonly<Record<Locale, object>>;

// "{table}.{name}": a text or function of the table's own keys.
const TABLES: Readonly<Record<string, Table>> = { run: runText, scheduler: schedulerText, app: appText, portfolio: portfolioApplyText, shell: shellText };

// Texts composed of other records: an automatic run refused by its gates lists the failing gates,
// each kept as [id, status, English detail, English label] and localized when shown.
const COMPOSED: Readonly<Record<string, (locale: Locale, args: readonly StoredArg[]) => string | null>> = {
  "gates.refusal": (locale, args) => {
    const list = args[0];
    if (!Array.isArray(list)) return null;
    const gates: GateText[] = [];
    for (const item of list) {
      if (!Array.isArray(item) || item.length < 3 || !item.every((part) => typeof part === "string")) return null;
      const [id, status, detail, label] = item as string[];
      if (status !== "pass" && status !== "warn" && status !== "fail") return null;
      gates.push({ id: id!, status, detail: detail!, label: label ?? id! });
    }
    return gateRefusalMessage(gates, locale);
  },
};

export function stored(key: string, ...args: StoredArg[]): StoredText {
  return args.length === 0 ? { key } : { key, args };
}

type AuditMessages = (typeof appText)["en"]["auditMessages"];
type AuthMessages = (typeof appText)["en"]["authMessages"];
type SignInTexts = (typeof shellText)["en"]["signIn"];
type PortfolioTexts = (typeof portfolioApplyText)["en"];

type ArgsOf<V> = V extends (...args: infer P) => string ? P : [];

// Typed keys of the tables: keyed.run("notConnected", "IBKR").
export const keyed = {
  run: <K extends keyof RunTexts>(name: K, ...args: ArgsOf<RunTexts[K]>) => stored(`run.${name}`, ...(args as StoredArg[])),
  scheduler: <K extends keyof SchedulerTexts>(name: K, ...args: ArgsOf<SchedulerTexts[K]>) => stored(`scheduler.${name}`, ...(args as StoredArg[])),
  portfolio: <K extends keyof PortfolioTexts>(name: K, ...args: ArgsOf<PortfolioTexts[K]>) => stored(`portfolio.${name}`, ...(args as StoredArg[])),
  audit: <K extends keyof AuditMessages>(name: K, ...args: ArgsOf<AuditMessages[K]>) => stored(`app.auditMessages.${name}`, ...(args as StoredArg[])),
  auth: <K extends keyof AuthMessages>(name: K, ...args: ArgsOf<AuthMessages[K]>) => stored(`app.authMessages.${name}`, ...(args as StoredArg[])),
  signIn: <K extends keyof SignInTexts>(name: K, ...args: ArgsOf<SignInTexts[K]>) => stored(`shell.signIn.${name}`, ...(args as StoredArg[])),
};

// The failing gates of a refused run, as "gates.refusal" keeps them.
export function gateRefusal(gates: readonly GateText[]): StoredText {
  return stored("gates.refusal", gates.filter((g) => g.status === "fail").map((g) => [g.id, g.status, g.detail, g.label]));
}

function isArg(value: unknown, depth: number): value is StoredArg {
  if (depth > 4) return false;
  if (typeof value === "string" || (typeof value === "number" && Number.isFinite(value))) return true;
  if (Array.isArray(value)) return value.every((v) => isArg(v, depth + 1));
  return isStoredText(value, depth + 1);
}

// What a record read from storage may hold as its kept text.
export function isStoredText(value: unknown, depth = 0): value is StoredText {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const { key, args } = value as { key?: unknown; args?: unknown };
  if (typeof key !== "string" || key === "") return false;
  return args === undefined || (Array.isArray(args) && args.every((a) => isArg(a, depth + 1)));
}

function renderArg(arg: StoredArg, locale: Locale): unknown {
  if (typeof arg === "string" || typeof arg === "number") return arg;
  if (Array.isArray(arg)) return arg.map((a) => renderArg(a, locale));
  return renderStored(arg as StoredText, locale) ?? "";
}

// The text in `locale`, or null when the key is not one this build knows.
export function renderStored(text: StoredText, locale: Locale): string | null {
  // A stored key names own entries only, never what every object inherits ("toString").
  const composed = Object.hasOwn(COMPOSED, text.key) ? COMPOSED[text.key] : undefined;
  if (composed) return composed(locale, text.args ?? []);
  const [name, ...path] = text.key.split(".");
  const table = name && Object.hasOwn(TABLES, name) ? TABLES[name] : undefined;
  if (!table || path.length === 0) return null;
  // A table groups its keys at most one level deep: "app.auditMessages.fetchedSignals".
  let value: unknown = table[locale];
  for (const part of path) value = typeof value === "object" && value !== null && Object.hasOwn(value, part) ? (value as Record<string, unknown>)[part] : undefined;
  if (typeof value === "string") return value;
  if (typeof value !== "function") return null;
  const args = (text.args ?? []).map((a) => renderArg(a, locale));
  try {
    const out = (value as (...a: unknown[]) => unknown)(...args);
    return typeof out === "string" ? out : null;
  } catch {
    return null;
  }
}

// A record's message as shown: its kept text in the page's language, else the text it was
// written with.
export function shownText(record: { message: string; text?: unknown }, locale: Locale): string {
  return (isStoredText(record.text) ? renderStored(record.text, locale) : null) ?? record.message;
}

// The text in `locale` for a record written now: its message is that text.
export function written(text: StoredText, locale: Locale): { message: string; text: StoredText } {
  return { message: renderStored(text, locale) ?? text.key, text };
}
