// A simulated mix becomes one broker's allocations: every one paused, a run-log entry per
// strategy that leaves, changes or arrives, and an audit event. Nothing is sent to a broker.
import type { BrokerType } from "../domain/broker";
import { createRunLogEntry, mergeRunLogs, type RunLogEntry } from "../domain/run-logs";
import { addAuditEvent, auditEvent, type Clock, type LocalState } from "./local_state";
import { applyPortfolio, type PortfolioItem } from "./operations";
import { written, type StoredText } from "../i18n/stored_text";

export const PORTFOLIO_SOURCE = "portfolio_simulation";

function keepOnly<T>(map: Readonly<Record<string, T>> | undefined, ids: ReadonlySet<string>): Record<string, T> {
  return Object.fromEntries(Object.entries(map ?? {}).filter(([id]) => ids.has(id)));
}

// Throws the validation message when the mix cannot be applied; the state is then unchanged.
export function applySimulatedPortfolio(
  state: LocalState,
  broker: BrokerType,
  items: readonly PortfolioItem[],
  clock: Clock,
  // The audit event's text: written as given, or kept with its facts and shown in the page's language.
  applied: string | StoredText,
): LocalState {
  const audit: { message: string; text?: StoredText } = typeof applied === "string" ? { message: applied } : written(applied, state.locale);
  const allocations = applyPortfolio(state.allocations, broker, items);
  const now = clock.now();
  const before = state.allocations.filter((a) => a.brokerType === broker);
  const mixIds = new Set(items.map((item) => item.strategyId));
  const entries: RunLogEntry[] = [];
  for (const old of before) {
    if (mixIds.has(old.strategyId)) continue;
    entries.push(
      createRunLogEntry(
        { strategyId: old.strategyId, brokerType: broker, type: "strategy_removed", level: "warn", details: { allocationPercent: old.allocationPercent, source: PORTFOLIO_SOURCE } },
        now,
        clock.random,
      ),
    );
  }
  for (const item of items) {
    const old = before.find((a) => a.strategyId === item.strategyId);
    entries.push(
      createRunLogEntry(
        {
          strategyId: item.strategyId,
          brokerType: broker,
          type: old ? "allocation_changed" : "strategy_added",
          details: {
            allocationPercent: item.allocationPercent,
            automaticExecution: false,
            previousAllocationPercent: old?.allocationPercent ?? 0,
            source: PORTFOLIO_SOURCE,
          },
        },
        now,
        clock.random,
      ),
    );
  }
  return {
    ...state,
    brokerType: broker,
    allocations,
    activeSignalsByBroker: { ...state.activeSignalsByBroker, [broker]: keepOnly(state.activeSignalsByBroker[broker], mixIds) },
    lastActivationBoundaryByBroker: {
      ...state.lastActivationBoundaryByBroker,
      [broker]: keepOnly(state.lastActivationBoundaryByBroker[broker], mixIds),
    },
    strategyRunLogs: mergeRunLogs(state.strategyRunLogs, entries),
    auditEvents: addAuditEvent(state.auditEvents, auditEvent(clock, audit.message, "info", audit.text)),
  };
}
