// The trusted key table: the same key ids and public keys as the core's, from the same build
// settings file.
import type { TrustedKeyTable } from "./types";

// A production build never trusts a staging key, and a staging build trusts only staging keys.
// Text that does not parse gives an empty table, so every signal then has an unknown key.
export function loadTrustedKeyTable(text: string, buildChannel: string): TrustedKeyTable {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return Object.freeze({});
  }
  if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) return Object.freeze({});
  const staging = buildChannel === "staging";
  const table: Record<string, string> = {};
  for (const [id, key] of Object.entries(parsed as Record<string, unknown>)) {
    if (id === "" || typeof key !== "string" || key === "") continue;
    if (id.includes("staging") !== staging) continue;
    table[id] = key;
  }
  return Object.freeze(table);
}
