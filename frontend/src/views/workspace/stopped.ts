// A run that stopped part-way in words: what it filled, what the account holds now against its
// targets, and the next run that rebalances the rest. The decision box, the strategy's line and
// the history say it alike.
import { stoppedIntentOf, stoppedRun, type StoppedAccount, type StoppedRun } from "../../domain/health/stopped_run";
import type { ExecutionIntent } from "../../domain/intents";
import type { Locale } from "../../i18n";
import { stoppedRunText } from "../../i18n/stopped_run";
import type { AutomaticRunOutcome } from "../../state/local_state";
import { newYorkTimeText } from "../../ui/new_york_time";
import { quantityText } from "./logic";

export interface StoppedWords {
  filled: string;
  holds: string | null;
}

export function stoppedWords(run: StoppedRun, locale: Locale): StoppedWords {
  const t = stoppedRunText[locale];
  const fills = run.fills.map((f) => t.fill(f.side, quantityText(f.quantity, locale), f.symbol));
  const items = (run.holdings ?? []).map((h) => t.holding(h.symbol, quantityText(h.held, locale), quantityText(h.target, locale)));
  if (run.cashPercent !== null) items.push(t.cash(`${run.cashPercent.toFixed(1)}%`));
  return { filled: t.filled(run.filled, run.orders, fills), holds: items.length > 0 ? t.holds(items) : null };
}

// The words of a stopped outcome from its intent in the ledger and the account as last read; null
// once the ledger no longer holds the intent.
export function stoppedOutcomeWords(
  outcome: Pick<AutomaticRunOutcome, "boundaryIds" | "brokerType">,
  model: { intents: readonly ExecutionIntent[]; snapshot: StoppedAccount | null; locale: Locale },
): StoppedWords | null {
  const intent = stoppedIntentOf(outcome, model.intents);
  return intent ? stoppedWords(stoppedRun(intent, model.snapshot), model.locale) : null;
}

// "{outcome}. {holdings}. {the next run mends it}" in the page's language.
export function stoppedDecision(message: string, words: StoppedWords | null, nextAt: string, locale: Locale): string {
  const stop = locale === "en" ? ". " : "。";
  const parts = [message.replace(/[.。]$/, ""), ...(words?.holds ? [words.holds] : [])];
  return `${parts.join(stop)}${stop}${stoppedRunText[locale].mends(newYorkTimeText(nextAt, locale))}`;
}
