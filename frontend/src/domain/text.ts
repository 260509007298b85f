// Text orders and forms shared by the page's pure functions.

// A value made at its first use, then kept: start-up builds no formatter that its first frame
// does not use.
export function madeOnFirstUse<T>(make: () => T): () => T {
  let kept: { value: T } | null = null;
  return () => (kept ??= { value: make() }).value;
}

const collator = madeOnFirstUse(() => new Intl.Collator());

// The web view's locale-aware comparison (what `localeCompare` uses).
export function localeCompare(a: string, b: string): number {
  return collator().compare(a, b);
}

// Plain UTF-16 code-unit order.
export function codeUnitCompare(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

export function normalSymbol(symbol: string): string {
  return symbol.trim().toUpperCase();
}
