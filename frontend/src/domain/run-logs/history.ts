// Order entries, summaries, and the run log rebuilt from intents when no stored entry survived.
import type { ExecutionIntent, IntentChild } from "../intents";
import { hasBrokerOrderId } from "../intents";
import { formatInstant, parseInstant } from "../time";
import { mergeRunLogs } from "./entries";
import type { RunLogEntry, RunLogLevel, RunLogType } from "./types";

// The same order state always gives the same id, so a repeated report replaces its entry.
export function orderEntryId(intentId: string, strategyId: string, childId: string, status: string, filledQuantity: number, orderId: number | string): string {
  const word = status.trim().toLowerCase().replace(/[^a-z0-9]/g, "_");
  return `strategy_log_${intentId}_${strategyId}_${childId}_${orderId}_${word}_${filledQuantity}`;
}

// The level of one of our child statuses.
export function orderStatusLevel(status: string): RunLogLevel {
  const text = status.toLowerCase();
  if (text === "filled") return "success";
  if (text === "rejected" || text === "failed") return "error";
  return text.includes("cancel") || text === "unknown" ? "warn" : "info";
}

// The level of a broker's status word, as progress and receipts report it.
export function brokerStatusLevel(status: string): RunLogLevel {
  const text = status.toLowerCase();
  if (text.includes("fill") && !text.includes("partial")) return "success";
  if (["reject", "inactive", "error", "fail"].some((word) => text.includes(word))) return "error";
  return text.includes("cancel") ? "warn" : "info";
}

const percentText = (weight: number) => `${(weight * 100).toFixed(1)}%`;

export function targetSummary(signal: { targetPositions: ReadonlyArray<{ symbol: string; weight: number }>; cashWeight: number }): string {
  const parts = signal.targetPositions.map((target) => `${target.symbol} ${percentText(target.weight)}`);
  if (signal.cashWeight > 0 || signal.targetPositions.length === 0) parts.push(`CASH ${percentText(signal.cashWeight)}`);
  return parts.join(" + ");
}

function orderText(side: string, quantity: number, symbol: string, orderType: string, limitPrice: number): string {
  const price = orderType === "market" || orderType === "MKT" ? "MKT" : `LMT @ $${limitPrice.toFixed(2)}`;
  return `${side.toUpperCase()} ${quantity} ${symbol} ${price}`;
}

export function planSummary(plan: { rows: ReadonlyArray<{ side: string; quantity: number; symbol: string; orderType: string; limitPrice: number }> }): string {
  return plan.rows
    .filter((row) => row.side !== "hold" && row.quantity > 0)
    .map((row) => orderText(row.side, row.quantity, row.symbol, row.orderType, row.limitPrice))
    .join("; ");
}

// The first of the times that parses, in canonical form. A broker's own completion text (from
// reconciliation) does not parse and would make the entry invalid at the next load.
function firstTime(...times: Array<string | undefined>): string {
  for (const time of times) {
    const ms = parseInstant(time);
    if (ms !== null) return formatInstant(ms);
  }
  return "";
}

const finite = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value);

function validChild(child: IntentChild): boolean {
  return (
    typeof child.id === "string" &&
    typeof child.symbol === "string" &&
    (child.side === "buy" || child.side === "sell") &&
    finite(child.requestedQuantity) &&
    finite(child.limitPrice) &&
    finite(child.filledQuantity) &&
    finite(child.averageFillPrice)
  );
}

function resultType(intent: ExecutionIntent, children: readonly IntentChild[]): [RunLogType, RunLogLevel] | null {
  if ((children.length > 0 && children.every((c) => c.filledQuantity >= c.requestedQuantity)) || intent.status === "filled") {
    return ["execution_completed", "success"];
  }
  // A child settled without evidence: the broker, not the page, can say how the run ended.
  if (intent.status === "reconciled" && children.some((c) => c.status === "unknown")) return ["execution_unresolved", "warn"];
  if (intent.status === "failed" || intent.status === "reconciled") return ["execution_failed", "error"];
  if (intent.status === "submitted" || intent.status === "partially_filled" || intent.status === "cancel_requested") {
    return ["execution_unresolved", "warn"];
  }
  return null;
}

export function rebuildRunLogsFromIntents(intents: readonly unknown[]): RunLogEntry[] {
  const entries: RunLogEntry[] = [];
  for (const item of intents) {
    const intent = item as ExecutionIntent;
    if (intent === null || typeof intent !== "object") continue;
    if (![2, 3, 4].includes(intent.schemaVersion) || !Array.isArray(intent.strategyContributions) || !Array.isArray(intent.children)) continue;
    if (parseInstant(intent.createdAt) === null || parseInstant(intent.updatedAt) === null) continue;
    const brokerType = intent.brokerType === "longbridge" ? "longbridge" : "ibkr";
    const children = intent.children.filter(validChild);
    const merged = intent.strategyContributions.length > 1;
    const base = { brokerType, executionIntentId: intent.id } as const;
    for (const { strategyId } of intent.strategyContributions) {
      entries.push({
        ...base,
        id: `strategy_log_${intent.id}_${strategyId}_plan`,
        strategyId,
        at: firstTime(intent.startedAt, intent.createdAt),
        type: "execution_plan_ready",
        level: "info",
        details: {
          orderCount: children.length,
          mergedPortfolio: merged,
          planSummary: children.map((c) => orderText(c.side, c.requestedQuantity, c.symbol, c.orderType, c.limitPrice)).join("; "),
        },
      });
      for (const child of children) {
        if (!hasBrokerOrderId(child)) continue;
        entries.push({
          ...base,
          id: orderEntryId(intent.id, strategyId, child.id, child.status, child.filledQuantity, child.brokerOrderId!),
          strategyId,
          at: firstTime(child.completedAt, child.submittedAt, intent.updatedAt),
          type: child.status === "submitted" ? "order_submitted" : "order_status",
          level: orderStatusLevel(child.status),
          details: {
            symbol: child.symbol,
            side: child.side,
            quantity: child.requestedQuantity,
            filledQuantity: child.filledQuantity,
            averageFillPrice: child.averageFillPrice,
            limitPrice: child.limitPrice,
            orderType: child.orderType === "market" || child.orderType === "MKT" ? "MKT" : "LMT",
            orderId: child.brokerOrderId!,
            status: child.status,
            mergedPortfolio: merged,
            ...(child.message ? { message: child.message } : {}),
          },
        });
      }
      const result = resultType(intent, children);
      if (!result) continue;
      entries.push({
        ...base,
        id: `strategy_log_${intent.id}_${strategyId}_history_${result[0]}`,
        strategyId,
        at: firstTime(intent.completedAt, intent.updatedAt),
        type: result[0],
        level: result[1],
        details: {
          submittedOrderCount: children.filter(hasBrokerOrderId).length,
          message: intent.message || `Local ${intent.brokerType === "longbridge" ? "Longbridge" : "IBKR"} execution history migrated`,
        },
      });
    }
  }
  return mergeRunLogs([], entries);
}
