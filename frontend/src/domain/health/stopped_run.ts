// A run that sent orders and did not finish (a sell child unfilled, so no buy was sent): what it
// filled, and what the account holds now against the holdings the run was frozen to reach. Its
// next run plans again from the account as it stands and so rebalances the rest.
import { hasBrokerOrderId, type ExecutionIntent } from "../intents";
import type { AutomaticRunOutcome, ScheduledAllocation } from "../scheduler/inputs";
import { boundaryKey, groupKey } from "../scheduler/runs";
import { RUN_DEFAULT_TIME, currentBoundary, takesPartInAutomation } from "../scheduler/schedule";

type StoppedIntent = Pick<ExecutionIntent, "status" | "scheduledAt" | "brokerType" | "localAccountHash" | "children" | "targetRows">;

export interface StoppedAccount {
  brokerType: string;
  localAccountHash: string;
  netLiquidation: number;
  totalCashValue: number;
  positions: ReadonlyArray<{ symbol: string; quantity: number }>;
}

export interface StoppedRun {
  orders: number;
  sent: number;
  filled: number;
  // What the children filled, per side and symbol.
  fills: Array<{ side: string; symbol: string; quantity: number }>;
  // Per target symbol the quantity held now and the one the run was to reach, where they differ;
  // null without a snapshot of the run's account.
  holdings: Array<{ symbol: string; held: number; target: number }> | null;
  // Cash as a share of the account now, in percent; null when the snapshot cannot tell.
  cashPercent: number | null;
}

// Ended with orders at the broker and not all of them filled: the receipt said so and the core
// stopped the rest.
export function stoppedPartWay(intent: Pick<StoppedIntent, "status" | "children">): boolean {
  return intent.status === "failed" && intent.children.some((c) => hasBrokerOrderId(c) || Number(c.filledQuantity) > 0);
}

// The intent of a stopped outcome's group.
export function stoppedIntentOf<I extends StoppedIntent>(outcome: Pick<AutomaticRunOutcome, "boundaryIds" | "brokerType">, intents: readonly I[]): I | undefined {
  const key = groupKey(outcome.boundaryIds);
  return intents.find((i) => i.brokerType === outcome.brokerType && i.scheduledAt === key && stoppedPartWay(i));
}

function ofAccount(intent: StoppedIntent, account: StoppedAccount | null | undefined): account is StoppedAccount {
  if (!account || account.brokerType !== intent.brokerType) return false;
  // A Longbridge account's hash changes with each authorization; the broker is the account.
  return intent.brokerType === "longbridge" || account.localAccountHash === intent.localAccountHash;
}

export function stoppedRun(intent: StoppedIntent, account: StoppedAccount | null | undefined): StoppedRun {
  // What it filled per side and symbol, in the children's order.
  const fills: StoppedRun["fills"] = [];
  for (const c of intent.children) {
    if (!(Number(c.filledQuantity) > 0)) continue;
    const same = fills.find((f) => f.side === c.side && f.symbol === c.symbol);
    if (same) same.quantity += Number(c.filledQuantity);
    else fills.push({ side: c.side, symbol: c.symbol, quantity: Number(c.filledQuantity) });
  }
  const sent = intent.children.filter((c) => hasBrokerOrderId(c) || Number(c.filledQuantity) > 0).length;
  const counts = { orders: intent.children.length, sent, filled: intent.children.filter((c) => c.status === "filled").length };
  if (!ofAccount(intent, account)) return { ...counts, fills, holdings: null, cashPercent: null };
  const held = new Map<string, number>();
  for (const p of account.positions) held.set(p.symbol, (held.get(p.symbol) ?? 0) + p.quantity);
  const holdings = intent.targetRows
    .map((row) => ({ symbol: row.symbol, held: held.get(row.symbol) ?? 0, target: row.expectedQuantity ?? row.targetQuantity + (row.preservedQuantity ?? 0) }))
    .filter((row) => Math.abs(row.held - row.target) > 0.000001);
  const cashPercent = account.netLiquidation > 0 && Number.isFinite(account.totalCashValue) ? (account.totalCashValue / account.netLiquidation) * 100 : null;
  return { ...counts, fills, holdings, cashPercent };
}

// The counts a stopped outcome was recorded with (its kept text's facts), for where the ledger is
// not read.
export function stoppedCounts(outcome: Pick<AutomaticRunOutcome, "status"> & { text?: { key: string; args?: readonly unknown[] } }): { filled: number; orders: number } | null {
  if (outcome.status !== "stopped" || outcome.text?.key !== "run.stopped") return null;
  const [, filled, orders] = outcome.text.args ?? [];
  return typeof filled === "number" && typeof orders === "number" ? { filled, orders } : null;
}

// The stopped outcome of the latest instant of one of the broker's automated allocations: it
// stands until their next instant comes.
export function latestStoppedOutcome<O extends Pick<AutomaticRunOutcome, "brokerType" | "status" | "boundaryIds">>(
  outcomes: readonly O[],
  brokerType: string,
  allocations: readonly ScheduledAllocation[],
  now: number,
): O | null {
  for (const allocation of allocations) {
    if ((allocation.brokerType ?? "ibkr") !== brokerType || !takesPartInAutomation(allocation)) continue;
    const key = boundaryKey(allocation.strategyId, currentBoundary(allocation.scheduledTime ?? RUN_DEFAULT_TIME, now, allocation.executionSession).boundaryId);
    const stopped = outcomes.find((o) => o.brokerType === brokerType && o.status === "stopped" && o.boundaryIds.includes(key));
    if (stopped) return stopped;
  }
  return null;
}
