// A run that executes now, read from its intent in the ledger: the strategies whose instant it
// is and its orders so far. Its intent is open while it runs; it is the run itself, not an
// earlier batch left unresolved.
import type { ExecutionIntent, IntentChild } from "../intents";
import { strategyOfKey } from "../scheduler/runs";
import type { RunProgress } from "./health";

type RunIntent = Pick<ExecutionIntent, "id" | "scheduledAt" | "strategyId" | "children">;

function sent(child: Pick<IntentChild, "status" | "brokerOrderId">): boolean {
  const id = child.brokerOrderId;
  return (id !== undefined && id !== null && id !== "" && id !== 0) || child.status !== "planned";
}

export function runProgress(children: ReadonlyArray<Pick<IntentChild, "status" | "brokerOrderId">>): RunProgress {
  return { orders: children.length, sent: children.filter(sent).length, filled: children.filter((c) => c.status === "filled").length };
}

// The strategies of the group the run is for: those of its schedule key, else the intent's own
// (its strategy id joins them with "+").
function runStrategyIds(intent: Pick<RunIntent, "scheduledAt" | "strategyId">): string[] {
  const keys = (intent.scheduledAt ?? "").split("|").filter((key) => key.includes("@"));
  return [...new Set(keys.length > 0 ? keys.map(strategyOfKey) : intent.strategyId.split("+"))].sort();
}

export interface RunningRun {
  intentId: string;
  strategyIds: ReadonlySet<string>;
  progress: RunProgress;
}

export function runningRun(intents: readonly RunIntent[], runningIntentId: string | null | undefined): RunningRun | null {
  if (!runningIntentId) return null;
  const intent = intents.find((i) => i.id === runningIntentId);
  if (!intent) return null;
  return { intentId: intent.id, strategyIds: new Set(runStrategyIds(intent)), progress: runProgress(intent.children) };
}
