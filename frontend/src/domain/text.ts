// Text orders and forms shared by the page's pure functions.

// The web view's locale-aware comparison (what `localeCompare` uses), built once.
export const localeCompare: (a: string, b: string) => number = new Intl.Collator().compare;

// Plain UTF-16 code-unit order.
export function codeUnitCompare(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

export function normalSymbol(symbol: string): string {
  return symbol.trim().toUpperCase();
}
