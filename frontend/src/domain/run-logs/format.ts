// The number forms of run-log texts.
import { madeOnFirstUse } from "../text";

const grouped = madeOnFirstUse(() => new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 }));

export function trimZeros(text: string): string {
  return text.includes(".") ? text.replace(/0+$/, "").replace(/\.$/, "") : text;
}

export function formatQuantity(value: number): string {
  return Number.isInteger(value) ? grouped().format(value) : trimZeros(value.toFixed(4));
}

export function formatPercent(value: number | undefined): string {
  if (value === undefined) return "--";
  let text = value.toFixed(2);
  if (text.endsWith(".00")) text = text.slice(0, -3);
  else if (text.endsWith("0")) text = text.slice(0, -1);
  return `${text}%`;
}
