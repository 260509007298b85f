// The signal refresh: one read of the service's execution context for a set of allocations, its
// run-log entries, and what the page keeps of it. Equal concurrent refreshes share one request.
import type { BrokerType } from "../domain/broker";
import type { NewEntry } from "../domain/run-logs";
import { BATCH_STRATEGY_ID, targetSummary } from "../domain/run-logs";
import { GRACE_MINUTES, refreshRequestForAllocation, type RefreshRequest } from "../domain/scheduler/schedule";
import { parseInstant } from "../domain/time";
import { boundariesToRecord, type RefreshPurpose } from "../domain/scheduler/refresh";
import { boundaryKey } from "../domain/scheduler/runs";
import type { ScheduledAllocation } from "../domain/scheduler/inputs";
import type { ExecutionContext, ExecutionContextItem, KillSwitch } from "../types/service";
import type { SignedExecutionAuthorizationInput } from "../types/core";
import type { VerifiedSignal } from "../domain/signals";
import { keyed, type StoredText } from "../i18n/stored_text";

// What a refresh reads of a verified signal.
export type RefreshSignal = Pick<
  VerifiedSignal,
  "signalId" | "strategyId" | "payloadHash" | "signatureVerified" | "targetPositions" | "cashWeight" | "effectiveAt" | "allowedInstruments"
>;

export interface RefreshAllocation extends ScheduledAllocation {
  executionTiming?: "fixed" | "pre_close";
}

// The key that makes two refreshes the same request.
export function refreshKey(purpose: RefreshPurpose, broker: BrokerType, deadline: string | null, allocations: readonly RefreshAllocation[]): string {
  const parts = allocations
    .map((a) =>
      [
        a.strategyId,
        String(a.automationEnabled === true),
        a.executionSession ?? "regular",
        a.executionTiming ?? "fixed",
        String(a.paused === true),
        a.scheduledTime ?? "10:05",
        a.resumedAt ?? "",
      ].join(":"),
    )
    .sort();
  return [purpose, broker, deadline ?? "", ...parts].join("|");
}

// The key whose change refreshes every allocation of the broker: the user, the broker and how
// each enabled allocation runs. A new or rescheduled allocation learns where its schedule stands
// (its baseline) before its first boundary, not at it.
export function allocationsRefreshKey(userId: string, broker: BrokerType, allocations: readonly RefreshAllocation[]): string {
  const parts = allocations
    .map(
      (a) =>
        `${a.strategyId}@${a.automationEnabled === true ? (a.scheduledTime ?? "10:05") : "latest"}:${a.executionSession ?? "regular"}:` +
        `${a.executionTiming ?? "fixed"}:${a.paused === true ? "paused" : "active"}:${a.resumedAt ?? ""}`,
    )
    .sort();
  return [userId, broker, ...parts].join("|");
}

// `attempted`: the boundary keys at which a run was attempted and not settled (`attemptedKeys`).
export function contextItems(
  allocations: readonly RefreshAllocation[],
  purpose: RefreshPurpose,
  lastBoundaries: Readonly<Record<string, string>>,
  adopted: Readonly<Record<string, unknown>>,
  attempted: ReadonlySet<string>,
  now: number,
): { items: ExecutionContextItem[]; requests: Record<string, RefreshRequest> } {
  const ids = [...new Set(allocations.map((a) => a.strategyId))].sort();
  const items: ExecutionContextItem[] = [];
  const requests: Record<string, RefreshRequest> = {};
  for (const strategyId of ids) {
    const allocation = allocations.find((a) => a.strategyId === strategyId);
    let request = refreshRequestForAllocation(allocation, lastBoundaries[strategyId], now);
    const last = lastBoundaries[strategyId];
    if (purpose === "scheduled_reverification" && adopted[strategyId] !== undefined && last) {
      request = { action: "reverify", asOf: last, boundaryId: last };
    }
    // A due group prepared again within its grace (an earlier attempt was refused) has its
    // instant recorded already, so its decision reads "wait"; it still asks for the signal of
    // that instant, or the service marks nothing for execution and authorizes nothing. Only an
    // attempted instant: one recorded by a baseline or a schedule edit is never run.
    const recorded = last ? parseInstant(last) : null;
    const runs = allocation?.automationEnabled === true && allocation.paused !== true;
    const retried = recorded !== null && now - recorded >= 0 && now - recorded <= GRACE_MINUTES * 60_000 && attempted.has(boundaryKey(strategyId, last!));
    if (purpose === "scheduled_preflight" && runs && request.asOf === null && retried) {
      request = { action: "activate", asOf: last!, boundaryId: last! };
    }
    requests[strategyId] = request;
    const mode = request.asOf === null ? "none" : request.asOf !== undefined ? "as_of" : "latest";
    items.push({
      ...(typeof request.asOf === "string" ? { asOf: request.asOf } : {}),
      mode,
      signalPreference: allocation?.executionTiming === "pre_close" ? "tail" : "completed",
      strategyId,
    } as ExecutionContextItem);
  }
  return { items, requests };
}

export interface RefreshOutcome<S> {
  boundaryUpdates: Record<string, string>;
  executionAuthorization?: SignedExecutionAuthorizationInput;
  failedStrategyIds: string[];
  failureMessages: Record<string, string>;
  killSwitch: KillSwitch | null;
  adopted: Record<string, S>; // refreshed adopted signals
  latest: Record<string, S>;
  issues: Record<string, { message: string; status: number | null }>;
  signals: Record<string, S>; // every requested strategy's signal: refreshed, else held; verified only
  entries: NewEntry[];
}

export function issueText(issue: { message: string; status: number | null }): string {
  return issue.status === null ? issue.message : `${issue.message} (HTTP ${issue.status})`;
}

// The same, kept so that it is written in the language the page shows.
export function issueStored(issue: { message: string; status: number | null }): StoredText {
  return issue.status === null ? keyed.run("serviceIssue", issue.message) : keyed.run("serviceIssue", issue.message, String(issue.status));
}

// What a refresh that answered brings.
export function readContext<S extends RefreshSignal>(
  context: ExecutionContext<S>,
  requests: Readonly<Record<string, RefreshRequest>>,
  held: Readonly<Record<string, S>>,
  broker: BrokerType,
  at: string,
  purpose: RefreshPurpose,
): RefreshOutcome<S> {
  const adopted: Record<string, S> = {};
  const latest: Record<string, S> = {};
  const issues: Record<string, { message: string; status: number | null }> = {};
  const entries: NewEntry[] = [];
  for (const result of context.results) {
    const id = result.strategyId;
    if (!(id in requests)) continue;
    const active = "activeSignal" in result ? result.activeSignal : undefined;
    if (active) adopted[id] = active;
    if (result.latestSignal) latest[id] = result.latestSignal;
    if ("issue" in result) issues[id] = { message: result.issue.message, status: result.issue.status ?? null };
    const shown = active ?? result.latestSignal;
    if (shown) {
      entries.push({
        strategyId: id,
        brokerType: broker,
        at,
        type: "signal_received",
        level: "success",
        details: { adopted: active !== undefined, targetSummary: targetSummary(shown), effectiveAt: shown.effectiveAt ?? "" },
      });
    } else {
      const issue = issues[id];
      entries.push({
        strategyId: id,
        brokerType: broker,
        at,
        type: "signal_failed",
        level: "error",
        details: { message: issue ? issueText(issue) : "No verifiable execution signal was returned" },
      });
    }
  }
  const failedStrategyIds = Object.keys(issues).sort();
  const failureMessages = Object.fromEntries(failedStrategyIds.map((id) => [id, issueText(issues[id]!)]));
  const signals: Record<string, S> = {};
  for (const id of Object.keys(requests)) {
    const signal = adopted[id] ?? held[id];
    if (signal && signal.signatureVerified) signals[id] = signal;
  }
  return {
    boundaryUpdates: boundariesToRecord(requests, new Set(Object.keys(adopted)), purpose === "scheduled_preflight"),
    executionAuthorization: context.executionAuthorization,
    failedStrategyIds,
    failureMessages,
    killSwitch: context.killSwitch,
    adopted,
    latest,
    issues,
    signals,
    entries,
  };
}

// A refresh that failed as a whole: every requested strategy failed with the error's text.
export function failedBatch<S>(
  strategyIds: readonly string[],
  message: string,
  killSwitch: KillSwitch | null,
  broker: BrokerType,
  at: string,
): RefreshOutcome<S> {
  return {
    boundaryUpdates: {},
    failedStrategyIds: [...strategyIds],
    failureMessages: Object.fromEntries(strategyIds.map((id) => [id, message])),
    killSwitch,
    adopted: {},
    latest: {},
    issues: {},
    signals: {},
    entries: [
      {
        strategyId: BATCH_STRATEGY_ID,
        brokerType: broker,
        at,
        type: "signal_batch_failed",
        level: "error",
        details: { affectedStrategyCount: strategyIds.length, affectedStrategyIds: strategyIds.join(","), message },
      },
    ],
  };
}

// Concurrent calls with one key share the first call's promise until it settles.
export class SharedRequests<T> {
  private readonly running = new Map<string, Promise<T>>();
  run(key: string, start: () => Promise<T>): Promise<T> {
    const held = this.running.get(key);
    if (held) return held;
    const promise = start().finally(() => this.running.delete(key));
    this.running.set(key, promise);
    return promise;
  }
}
