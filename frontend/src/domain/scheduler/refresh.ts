// How the results of a signal refresh are stored, and how a failed refresh of a due group is
// recorded.
import { keyed, written, type StoredText } from "../../i18n/stored_text";
import type { Locale } from "./inputs";

export type RefreshPurpose = "automatic" | "manual" | "scheduled_preflight" | "scheduled_reverification";

// Whether a refresh merges its signals into what is held (ids it did not ask for stay) or
// replaces them. The pre-close refresh asks only for the pre-close allocations several times a
// day; replacing would wipe the adopted signals of every fixed-time allocation each time, so it
// merges like the scheduled refreshes of a due group.
export function refreshMerges(purpose: RefreshPurpose, preClose = false): boolean {
  return purpose === "scheduled_preflight" || purpose === "scheduled_reverification" || preClose;
}

// Adopted signals after a refresh: every refreshed id takes its new adopted signal or keeps the
// held one; merging keeps the ids not refreshed, replacing drops them.
export function storeAdoptedSignals<S>(
  held: Readonly<Record<string, S>>,
  refreshed: Readonly<Record<string, S | undefined>>,
  refreshedIds: readonly string[],
  merge: boolean,
): Record<string, S> {
  const out: Record<string, S> = merge ? { ...held } : {};
  for (const id of refreshedIds) {
    const signal = refreshed[id] ?? held[id];
    if (signal !== undefined) out[id] = signal;
  }
  return out;
}

// Signal issues after a refresh: merging replaces or removes each refreshed id's issue,
// replacing keeps only the new issues.
export function storeSignalIssues<I>(
  held: Readonly<Record<string, I>>,
  issues: Readonly<Record<string, I | undefined>>,
  refreshedIds: readonly string[],
  merge: boolean,
): Record<string, I> {
  const out: Record<string, I> = {};
  if (merge) Object.assign(out, held);
  for (const id of refreshedIds) {
    const issue = issues[id];
    if (issue === undefined) delete out[id];
    else out[id] = issue;
  }
  if (!merge) for (const [id, issue] of Object.entries(issues)) if (issue !== undefined) out[id] = issue;
  return out;
}

export type SignalFailureKind = "timed_out" | "unreachable" | "failed";

export function signalFailureKind(reasons: readonly string[]): SignalFailureKind {
  const lower = reasons.map((reason) => reason.toLowerCase());
  if (lower.some((reason) => reason.includes("timed out"))) return "timed_out";
  const network = ["request failed", "failed to fetch", "network", "load failed"];
  if (lower.some((reason) => network.some((word) => reason.includes(word)))) return "unreachable";
  return "failed";
}

// The outcome of a due group whose signals could not be refreshed. A timed-out or unreachable
// service is "blocked": its message promises a retry within the five-minute window, and only a
// blocked group is prepared again (every 30 seconds, inside the grace). Any other failure ends
// the group ("skipped").
export function signalFailureOutcome(
  names: readonly string[],
  reasons: readonly string[],
  locale: Locale,
  reverification = false,
): { status: "blocked" | "skipped"; message: string; text: StoredText } {
  switch (signalFailureKind(reasons)) {
    case "timed_out":
      return { status: "blocked", ...written(keyed.scheduler("signalTimedOut", names), locale) };
    case "unreachable":
      return { status: "blocked", ...written(keyed.scheduler("signalUnreachable", names), locale) };
    case "failed": {
      const distinct = [...new Set(reasons.filter((reason) => reason !== ""))];
      return { status: "skipped", ...written(keyed.scheduler(reverification ? "signalReverificationFailed" : "signalRefreshFailed", names, distinct), locale) };
    }
  }
}

// The allocations the pre-close refresh asks for: the broker's enabled pre-close ones with a
// positive share (automation and pause are not looked at). It runs in the refresh windows only.
export function preCloseRefreshAllocations<A extends { brokerType?: string; enabled: boolean; allocationPercent: number; executionTiming?: string }>(
  allocations: readonly A[],
  brokerType: string,
): A[] {
  return allocations.filter(
    (a) => (a.brokerType ?? "ibkr") === brokerType && a.enabled && a.allocationPercent > 0 && a.executionTiming === "pre_close",
  );
}

// The last activation boundaries a refresh records: every "baseline" and "skip", and an
// "activate" only from the due group's own preflight (`preflight`) and when the service returned
// an adopted signal for the strategy (otherwise the instant stays open for a retry within the
// grace). Another refresh that meets an instant inside its grace leaves it to the scheduler tick,
// which attempts it first: an instant recorded without an attempt is never run.
export function boundariesToRecord(
  requests: Readonly<Record<string, { action: string; boundaryId: string }>>,
  adoptedStrategyIds: ReadonlySet<string>,
  preflight: boolean,
): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [strategyId, { action, boundaryId }] of Object.entries(requests)) {
    if (boundaryId === "") continue;
    if (action === "baseline" || action === "skip" || (action === "activate" && preflight && adoptedStrategyIds.has(strategyId))) {
      out[strategyId] = boundaryId;
    }
  }
  return out;
}
