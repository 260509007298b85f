// The workspace's plan and its pre-flight gates. The plan previews each allocation with its
// adopted signal, else its latest one; the gates judge the plan a run would start from now, which
// trades adopted signals only, with the same gate inputs an automatic run uses.
import { CLIENT_VERSION } from "../config";
import type { BrokerType } from "../domain/broker";
import { evaluateGates, type Gate } from "../domain/gates/gates";
import type { ExecutionMode, ExecutionSession, GateAccount, GateKillSwitch, GateStrategy } from "../domain/gates/inputs";
import { existingIntentIds, hasUnresolvedIbkrBatch, hasUnresolvedLongbridgeBatch, type ExecutionIntent } from "../domain/intents";
import { DEFAULT_RISK_LIMITS, planRebalance, previewSignals, type PlanSnapshot, type RebalancePlan, type RiskLimits } from "../domain/planner";
import type { ScheduledAllocation } from "../domain/scheduler/inputs";
import { takesPartInAutomation } from "../domain/scheduler/schedule";
import { executabilityError, type VerifiedSignal } from "../domain/signals";
import type { Allocation } from "../state/local_state";

// ---- pieces an automatic run decides the same way ------------------------------------------

// The allocations of the broker that take part in a plan.
export function brokerAllocations<A extends { brokerType?: BrokerType; enabled: boolean; allocationPercent: number }>(
  allocations: readonly A[],
  broker: BrokerType,
): A[] {
  return allocations.filter((a) => (a.brokerType ?? "ibkr") === broker && a.enabled && a.allocationPercent > 0);
}

export function executionModeOf(allocations: readonly ScheduledAllocation[]): ExecutionMode {
  return allocations.some((a) => a.enabled && takesPartInAutomation(a)) ? "scheduled_automatic" : "read_only";
}

// The market's session when some allocation trades in it, else the one session they all share,
// else the regular session.
export function executionSessionOf(marketSession: string | null | undefined, allocations: ReadonlyArray<{ executionSession?: ExecutionSession }>): ExecutionSession {
  const sessions = new Set<ExecutionSession>(allocations.map((a) => a.executionSession ?? "regular"));
  if (marketSession && marketSession !== "closed" && sessions.has(marketSession as ExecutionSession)) return marketSession as ExecutionSession;
  return sessions.size === 1 ? [...sessions][0]! : "regular";
}

// A Longbridge account hash changes with every authorization, so there any open Longbridge batch
// counts; without a snapshot there is no account to hold one.
export function accountHasUnresolvedBatch(broker: BrokerType, intents: readonly ExecutionIntent[], account: { localAccountHash: string } | null): boolean {
  if (!account) return false;
  return broker === "longbridge" ? hasUnresolvedLongbridgeBatch(intents) : hasUnresolvedIbkrBatch(intents, account.localAccountHash);
}

// ---- the workspace's plan and gates --------------------------------------------------------

// The schedule the displayed plan's intent id stands for: which strategies run at which boundary.
export function scheduleKey(allocations: readonly Allocation[], lastBoundaries: Readonly<Record<string, string>>): string {
  const scheduled = allocations.filter((a) => a.automationEnabled);
  if (scheduled.length === 0) return "automation-paused";
  const parts = scheduled.map((a) => `${a.strategyId}@${a.executionSession ?? "regular"}@${lastBoundaries[a.strategyId] ?? "uninitialized"}`);
  return `strategy-schedules:${parts.sort().join("|")}`;
}

export type WorkspaceAccount = PlanSnapshot & GateAccount;

// What the plans are made from. The memo below replans only when one of these changes.
export interface WorkspacePlanInput {
  userId: string | null;
  broker: BrokerType;
  account: WorkspaceAccount | null;
  // Every allocation of the local state; those of the broker that take part are used.
  allocations: readonly Allocation[];
  adoptedSignals: Readonly<Record<string, VerifiedSignal>>;
  latestSignals: Readonly<Record<string, VerifiedSignal>>;
  lastBoundaries: Readonly<Record<string, string>>;
  riskLimits: Partial<RiskLimits> | undefined;
}

// What the gates read besides the plans.
export interface WorkspaceGateInput {
  now: number; // device time plus the service clock offset
  strategies: readonly GateStrategy[];
  killSwitch: GateKillSwitch | null;
  intents: readonly ExecutionIntent[];
  // The run that executes now: its own intent is neither a duplicate of it nor an earlier batch.
  runningIntentId?: string | null;
  authenticated: boolean;
  brokerConnected: boolean;
  extendedHoursEnabled: boolean;
  liveExecutionEnabled: boolean;
}

export interface WorkspacePlans {
  allocations: Allocation[];
  riskLimits: RiskLimits;
  // Adopted, else latest, per allocation.
  signals: Record<string, VerifiedSignal>;
  // What the workspace shows; null without an account.
  display: RebalancePlan | null;
  // What a run would trade now: adopted signals only.
  gated: RebalancePlan;
}

export function workspacePlans(input: WorkspacePlanInput): WorkspacePlans {
  const allocations = brokerAllocations(input.allocations, input.broker);
  const riskLimits: RiskLimits = { ...DEFAULT_RISK_LIMITS, ...input.riskLimits };
  const { signalsByStrategyId: signals } = previewSignals(allocations, input.adoptedSignals, input.latestSignals);
  const plan = (signalsByStrategyId: Readonly<Record<string, VerifiedSignal>>) =>
    planRebalance({
      userId: input.userId ?? "anonymous",
      brokerType: input.broker,
      snapshot: input.account,
      signalsByStrategyId,
      allocations,
      riskLimits,
      scheduledAt: scheduleKey(allocations, input.lastBoundaries),
    });
  return {
    allocations,
    riskLimits,
    signals,
    display: input.account ? plan(signals) : null,
    gated: plan(input.adoptedSignals),
  };
}

export function workspaceGates(input: WorkspacePlanInput, gates: WorkspaceGateInput, plans: WorkspacePlans): Gate[] {
  const session = executionSessionOf(input.account?.marketClock?.session, plans.allocations);
  const intents = gates.runningIntentId ? gates.intents.filter((i) => i.id !== gates.runningIntentId) : gates.intents;
  return evaluateGates({
    now: gates.now,
    allocations: plans.allocations,
    executionAllocations: plans.allocations.filter((a) => (a.executionSession ?? "regular") === session),
    executionSession: session,
    account: input.account,
    selectedStrategies: gates.strategies,
    signalsByStrategyId: plans.signals,
    plan: plans.gated,
    killSwitch: gates.killSwitch,
    existingIntentIds: existingIntentIds(intents),
    unresolvedAccountBatch: accountHasUnresolvedBatch(input.broker, intents, input.account),
    authenticated: gates.authenticated,
    brokerConnected: gates.brokerConnected,
    riskLimits: plans.riskLimits,
    executionMode: executionModeOf(plans.allocations),
    extendedHoursEnabled: gates.extendedHoursEnabled,
    liveExecutionEnabled: gates.liveExecutionEnabled,
    clientVersion: CLIENT_VERSION,
    executabilityCheck: (signal, strategyId, now, held) => executabilityError(signal as VerifiedSignal, strategyId, now, held),
  }).gates;
}

export interface WorkspacePlanView {
  plan: RebalancePlan | null;
  gates: Gate[];
}

function sameFields(a: object, b: object): boolean {
  const keys = Object.keys(a) as Array<keyof typeof a>;
  return keys.length === Object.keys(b).length && keys.every((key) => Object.is(a[key], b[key]));
}

// The page re-renders every second for its countdowns: the plans are made again only when an
// input of theirs changes (compared by identity), the gates when the plans or the time move.
export function workspacePlanner(): (plan: WorkspacePlanInput, gates: WorkspaceGateInput) => WorkspacePlanView {
  let last: { plan: WorkspacePlanInput; gates: WorkspaceGateInput; plans: WorkspacePlans; view: WorkspacePlanView } | null = null;
  return (plan, gates) => {
    if (last && sameFields(last.plan, plan) && sameFields(last.gates, gates)) return last.view;
    const plans = last && sameFields(last.plan, plan) ? last.plans : workspacePlans(plan);
    const view = { plan: plans.display, gates: workspaceGates(plan, gates, plans) };
    last = { plan, gates, plans, view };
    return view;
  };
}
