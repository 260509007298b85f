// The money and percent texts of the gate details, and the client version comparison.
import { madeOnFirstUse } from "../text";

const DOLLARS = madeOnFirstUse(() => new Intl.NumberFormat("en-US", { style: "currency", currency: "USD", maximumFractionDigits: 0, minimumFractionDigits: 0 }));

// US dollars without decimals: "$15,000".
export function moneyText(value: number): string {
  return DOLLARS().format(value);
}

// One decimal, two for a value between 0 and 0.1 in size: "35.0%", "0.05%".
export function percentText(value: number): string {
  const size = Math.abs(value);
  return `${value.toFixed(size > 0 && size < 0.1 ? 2 : 1)}%`;
}

function versionParts(version: string): number[] {
  return version
    .replace(/[^0-9.]/g, "")
    .split(".")
    .map((part) => (part === "" ? 0 : Number(part)));
}

// Compares by the digits and dots of both versions, part by part; a missing part counts 0.
export function isVersionBelow(version: string, minimum: string): boolean {
  const a = versionParts(version);
  const b = versionParts(minimum);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = a[i] ?? 0;
    const y = b[i] ?? 0;
    if (x !== y) return x < y;
  }
  return false;
}
