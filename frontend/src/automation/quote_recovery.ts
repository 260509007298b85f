// The active broker's missing quotes: a bounded back-off while the session is open, and the
// messages that tell the user when quotes went missing and when they came back.
import type { BrokerType } from "../domain/broker";
import { brokerLabel } from "../domain/scheduler/tick";
import type { Locale } from "../i18n/locale";
import { keyed, written, type StoredText } from "../i18n/stored_text";

export type QuoteRecoveryStatus = "idle" | "healthy" | "recovering" | "degraded";

export interface QuoteIssue {
  symbol: string;
  message: string;
}

export interface QuoteRecoveryState {
  status: QuoteRecoveryStatus;
  attempt: number;
  missingSymbols: string[];
  issues: QuoteIssue[];
  lastSuccessAt?: string;
  nextRetryAt?: number;
}

export const INITIAL_QUOTE_RECOVERY: Readonly<QuoteRecoveryState> = Object.freeze({ status: "idle", attempt: 0, missingSymbols: [], issues: [] });

const RETRY_DELAYS_MS = [2_000, 5_000, 15_000, 30_000];
export const DEGRADED_AFTER_ATTEMPTS = 3;

export function retryDelayMs(attempt: number): number {
  const index = Math.min(Math.max(1, attempt), RETRY_DELAYS_MS.length) - 1;
  return RETRY_DELAYS_MS[index]!;
}

export const REGULAR_REFRESH_MS = 60_000;

// The wait before the next account read and the new count of consecutive reads with quotes
// missing: the retry delays only while the session is open.
export function nextRefresh(attempts: number, quotesMissing: boolean, session: string): { delayMs: number; attempts: number } {
  if (!quotesMissing || session === "closed") return { delayMs: REGULAR_REFRESH_MS, attempts: 0 };
  return { delayMs: retryDelayMs(attempts + 1), attempts: attempts + 1 };
}

// Interactive Brokers is read at once; a Longbridge connection has just read its account.
export function firstReadDelayMs(broker: BrokerType): number {
  return broker === "ibkr" ? 0 : REGULAR_REFRESH_MS;
}

export interface AppliedQuotes {
  quoteSymbols: readonly string[];
  missingSymbols: readonly string[];
  issues: readonly QuoteIssue[];
  marketSession: string;
  fetchedAt: string;
}

export function nextQuoteRecovery(previous: QuoteRecoveryState, quotes: AppliedQuotes, attempt: number, now: number): QuoteRecoveryState {
  if (quotes.quoteSymbols.length === 0) return { ...INITIAL_QUOTE_RECOVERY, missingSymbols: [], issues: [] };
  if (quotes.missingSymbols.length === 0) return { status: "healthy", attempt: 0, missingSymbols: [], issues: [], lastSuccessAt: quotes.fetchedAt };
  const held = { missingSymbols: [...quotes.missingSymbols], issues: [...quotes.issues], lastSuccessAt: previous.lastSuccessAt };
  if (quotes.marketSession === "closed") return { status: "idle", attempt: 0, ...held };
  return {
    status: attempt >= DEGRADED_AFTER_ATTEMPTS ? "degraded" : "recovering",
    attempt,
    ...held,
    nextRetryAt: now + retryDelayMs(attempt),
  };
}

// The text the messages are keyed on: a repeat of the same state says nothing again.
export function recoveryKey(state: QuoteRecoveryState): string {
  return [state.status, state.missingSymbols.join(", "), state.issues[0]?.message ?? ""].join("|");
}

export interface RecoveryMessage {
  runLog: { type: "quote_recovery_degraded" | "quote_recovery_started" | "quote_recovery_succeeded"; level: "error" | "warn" | "success"; details: Record<string, string> } | null;
  audit: { message: string; text?: StoredText; level: "info" | "warn" };
}

export function recoveryMessage(previousKey: string, state: QuoteRecoveryState, broker: BrokerType, locale: Locale): RecoveryMessage | null {
  const key = recoveryKey(state);
  if (key === previousKey) return null;
  const wasRecovering = previousKey.startsWith("recovering|") || previousKey.startsWith("degraded|");
  const symbols = state.missingSymbols.join(", ");
  const firstIssue = state.issues[0]?.message;
  switch (state.status) {
    case "idle":
      if (symbols === "" || !firstIssue) return null;
      return {
        runLog: { type: "quote_recovery_degraded", level: "error", details: { message: firstIssue, symbols } },
        audit: {
          ...written(keyed.run("quotesUnavailable", symbols, firstIssue), locale),
          level: "warn",
        },
      };
    case "recovering":
      if (wasRecovering) return null;
      return {
        runLog: { type: "quote_recovery_started", level: "warn", details: { symbols } },
        audit: {
          ...written(keyed.run("quotesRetrying", symbols), locale),
          level: "warn",
        },
      };
    case "degraded":
      return {
        runLog: {
          type: "quote_recovery_degraded",
          level: "error",
          details: firstIssue
            ? { message: firstIssue, symbols }
            : { message: written(keyed.run("noUsableQuote", brokerLabel(broker)), locale).message, messageText: JSON.stringify(keyed.run("noUsableQuote", brokerLabel(broker))), symbols },
        },
        audit: {
          ...written(keyed.run("quotesStillMissing", symbols), locale),
          level: "warn",
        },
      };
    case "healthy": {
      if (!wasRecovering) return null;
      const recovered = previousKey.split("|")[1] || "--";
      return {
        runLog: { type: "quote_recovery_succeeded", level: "success", details: { symbols: recovered } },
        audit: { ...written(keyed.run("quotesRecovered", recovered), locale), level: "info" },
      };
    }
  }
}
