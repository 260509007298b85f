// Only the active broker runs: the other broker's automated strategies wait until it is chosen
// again. The workspace, its cards' health lines and the tray name them.
import type { BrokerType } from "../broker";
import type { ScheduledAllocation } from "../scheduler/inputs";
import { takesPartInAutomation } from "../scheduler/schedule";
import { codeUnitCompare } from "../text";

export interface PausedBroker {
  broker: BrokerType;
  activeBroker: BrokerType;
  // The strategies that would run there, by name, in strategy id order.
  names: string[];
}

export function pausedBrokerAutomation(allocations: readonly ScheduledAllocation[], activeBroker: BrokerType): PausedBroker | null {
  const broker: BrokerType = activeBroker === "ibkr" ? "longbridge" : "ibkr";
  const waiting = allocations
    .filter((a) => (a.brokerType ?? "ibkr") === broker && a.enabled && a.allocationPercent > 0 && takesPartInAutomation(a))
    .sort((a, b) => codeUnitCompare(a.strategyId, b.strategyId));
  if (waiting.length === 0) return null;
  return { broker, activeBroker, names: waiting.map((a) => a.strategyName || a.strategyId) };
}
