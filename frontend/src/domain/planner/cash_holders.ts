// Strategies that take part in an account without a target of their own yet. A strategy deployed
// after another has no adopted signal until its own first scheduled instant; until then it has
// bought nothing, so its share of the account is cash, and the other strategies' runs go ahead.
// A strategy that ran here before may hold symbols, so without a target it still stops the run.
import type { BrokerType } from "../broker";
import { localeCompare } from "../text";

export interface CashHolderIntent {
  brokerType?: string;
  localAccountHash?: string;
  strategyContributions?: ReadonlyArray<{ strategyId?: string }>;
}

export interface CashHolderInput {
  allocations: ReadonlyArray<{ strategyId: string; enabled: boolean; allocationPercent: number }>;
  brokerType: BrokerType;
  // The account's local hash (Interactive Brokers); a Longbridge account is the broker itself,
  // its hash changing with every authorization.
  localAccountHash: string;
  // Strategies with an adopted target, held or just refreshed.
  adoptedStrategyIds: ReadonlySet<string>;
  // The ledger: a strategy that contributed to any run of the account may own positions there.
  intents: readonly CashHolderIntent[];
}

function ofAccount(intent: CashHolderIntent, input: CashHolderInput): boolean {
  if (input.brokerType === "longbridge") return intent.brokerType === "longbridge";
  return (intent.brokerType ?? "ibkr") === "ibkr" && intent.localAccountHash === input.localAccountHash;
}

// The taking-part strategies that have never had an adopted target and own no position of the
// account, sorted.
export function cashHoldingStrategyIds(input: CashHolderInput): string[] {
  const ranHere = new Set<string>();
  for (const intent of input.intents) {
    if (!ofAccount(intent, input)) continue;
    for (const contribution of intent.strategyContributions ?? []) if (typeof contribution.strategyId === "string") ranHere.add(contribution.strategyId);
  }
  const taking = input.allocations.filter((a) => a.enabled && a.allocationPercent > 0).map((a) => a.strategyId);
  return [...new Set(taking)].filter((id) => !input.adoptedStrategyIds.has(id) && !ranHere.has(id)).sort(localeCompare);
}

// The taking-part strategies that have no adopted target yet and may own positions of the
// account (they ran on it before), sorted: a run of the account waits for their targets.
export function strategiesWithoutTarget(input: CashHolderInput): string[] {
  const cash = new Set(cashHoldingStrategyIds(input));
  const taking = input.allocations.filter((a) => a.enabled && a.allocationPercent > 0).map((a) => a.strategyId);
  return [...new Set(taking)].filter((id) => !input.adoptedStrategyIds.has(id) && !cash.has(id)).sort(localeCompare);
}
