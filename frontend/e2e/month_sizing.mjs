// The trading month's own sizing of a run, written from the rules a user is told (whole shares,
// a cash buffer, a drift band, a minimum trade, sells first, children no larger than the
// single-order limit at their protective price), never taken from the page or the core: what
// the month expects each run to send, to compare with what the broker received.

// The risk settings the month runs with: the defaults, but for a larger single-order limit.
export const LIMITS = { cashBufferPercent: 2, driftPercent: 1, minimumRebalanceNotional: 500, maxSingleOrderNotional: 25000, limitPriceBandPercent: 0.3 };
const WHOLE = 0.000001;

const cents = (value) => Math.round(value * 100) / 100;
// The protective limit price of a child.
export const limitPrice = (price, side) => cents(price * (side === "buy" ? 1 + LIMITS.limitPriceBandPercent / 100 : 1 - LIMITS.limitPriceBandPercent / 100));
const snapped = (d) => (Math.abs(d - Math.round(d)) <= WHOLE ? Math.round(d) : Math.trunc(d));

// The shares each symbol of the run's scope should end at.
// nl: net liquidation; held: symbol -> shares; prices: symbol -> price; scope: the symbols the
// run may trade; weights: per strategy { percent, targets: symbol -> weight } (every strategy of
// the account, its targets as the signal it runs or holds with).
export function expectedTargets({ nl, held, prices, scope, weights }) {
  const targets = {};
  for (const symbol of [...scope].sort()) {
    let desired = 0;
    for (const { percent, targets: byStrategy } of weights) desired += ((percent * nl) / 100) * (1 - LIMITS.cashBufferPercent / 100) * (byStrategy[symbol] ?? 0);
    const h = held[symbol] ?? 0;
    if (Math.abs(h) <= WHOLE && desired <= 0) continue;
    const p = prices[symbol];
    if ((LIMITS.driftPercent * desired) / 100 > Math.abs(desired - h * p)) {
      targets[symbol] = Math.round(h);
      continue;
    }
    const target = Math.floor(desired / p);
    const delta = snapped(target - h);
    if (target === 0 && delta < 0) targets[symbol] = 0;
    else if (LIMITS.minimumRebalanceNotional > p * Math.abs(delta) + 0.01) targets[symbol] = Math.round(h);
    else targets[symbol] = target;
  }
  return targets;
}

// The children that reach `targets` from `held`, in the order they are sent: sells, then buys,
// each side by symbol, each child at most the single-order limit at its protective price.
// Written as "SELL 12 SPY".
export function expectedChildren(targets, held, prices) {
  const rows = Object.entries(targets)
    .map(([symbol, target]) => ({ symbol, delta: snapped(target - (held[symbol] ?? 0)) }))
    .filter((r) => r.delta !== 0);
  const children = [];
  for (const side of ["sell", "buy"]) {
    for (const { symbol, delta } of rows.filter((r) => (side === "sell" ? r.delta < 0 : r.delta > 0)).sort((a, b) => (a.symbol < b.symbol ? -1 : 1))) {
      const largest = Math.floor(LIMITS.maxSingleOrderNotional / limitPrice(prices[symbol], side));
      for (let left = Math.abs(delta); left > 0; left -= Math.min(largest, left)) children.push(`${side.toUpperCase()} ${Math.min(largest, left)} ${symbol}`);
    }
  }
  return children;
}
