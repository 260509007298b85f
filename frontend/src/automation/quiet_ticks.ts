// The stretch of scheduler ticks between instants that decide nothing: noted after a tick that
// planned in full, and held as long as the time has not left it (nor jumped within it) and what
// the plan reads is still the very objects (and account) it was judged on.
import type { BrokerType } from "../domain/broker";
import { failedBeforeSubmission } from "../domain/intents";
import { quietUntil } from "../domain/scheduler/tick";
import { QUIET_SLEEP_MAX_MS } from "../domain/scheduler/ticker";
import type { VerifiedSignal } from "../domain/signals";
import type { AccountSnapshot } from "../types/core";
import type { AutomationContext } from "./context";

type LocalState = AutomationContext["state"];

interface QuietStretch {
  from: number;
  until: number;
  allocations: LocalState["allocations"];
  brokerType: BrokerType;
  boundaries: LocalState["lastActivationBoundaryByBroker"][BrokerType];
  latestSignals: Readonly<Record<string, VerifiedSignal>>;
  strategies: AutomationContext["store"]["session"]["state"]["strategies"];
  outcomes: LocalState["automaticRunOutcomes"];
  intents: LocalState["intents"];
  localAccountHash: string | undefined;
}

// The longest a tick leaves the next one waiting in a quiet stretch: the page's own look, with the
// lateness a hidden page's timers may add. A wall clock that moved on by more between two ticks
// was stepped or slept through (the page's timers stood still); one that moved back was stepped.
// Either way the next tick is judged in full.
const TICK_GAP_MAX_MS = QUIET_SLEEP_MAX_MS + 5_000;

// What the plan reads of the other units besides the local state, handed in by the runs.
export interface QuietTicksInputs {
  latestSignals(): Readonly<Record<string, VerifiedSignal>>;
  activeSnapshot(): AccountSnapshot | null;
}

export class QuietTicks {
  private stretch: QuietStretch | null = null;
  // The wall time of the last tick that found the stretch holding.
  private seen = 0;

  constructor(
    private readonly ctx: AutomationContext,
    private readonly inputs: QuietTicksInputs,
  ) {}

  forget(): void {
    this.stretch = null;
  }

  // Where the stretch ends; only meaningful while it holds.
  get until(): number | null {
    return this.stretch?.until ?? null;
  }

  // Asked at every tick, so it compares in place and allocates nothing.
  holds(): boolean {
    const quiet = this.stretch;
    if (quiet === null) return false;
    const now = this.ctx.now();
    if (now < quiet.from || now >= quiet.until || now < this.seen || now - this.seen > TICK_GAP_MAX_MS) return false;
    this.seen = now;
    const { ctx } = this;
    const state = ctx.state;
    return (
      quiet.allocations === state.allocations &&
      quiet.brokerType === state.brokerType &&
      quiet.boundaries === state.lastActivationBoundaryByBroker[state.brokerType] &&
      quiet.latestSignals === this.inputs.latestSignals() &&
      quiet.strategies === ctx.store.session.state.strategies &&
      quiet.outcomes === state.automaticRunOutcomes &&
      quiet.intents === state.intents &&
      quiet.localAccountHash === this.inputs.activeSnapshot()?.localAccountHash
    );
  }

  // After a tick that planned in full: until when the ticks with these inputs decide nothing.
  note(executableStrategyIds: ReadonlySet<string>): void {
    const { ctx } = this;
    const state = ctx.state;
    const now = ctx.now();
    const broker = state.brokerType;
    const boundaries = state.lastActivationBoundaryByBroker[broker];
    const localAccountHash = this.inputs.activeSnapshot()?.localAccountHash;
    const latestSignals = this.inputs.latestSignals();
    const until = quietUntil({
      now,
      brokerType: broker,
      allocations: state.allocations,
      latestSignals,
      lastActivationBoundaries: boundaries ?? {},
      executableStrategyIds,
      outcomes: state.automaticRunOutcomes,
      intents: state.intents,
      failedBeforeSubmission,
      localAccountHash,
    });
    this.seen = now;
    this.stretch =
      until === null
        ? null
        : {
            from: now,
            until,
            allocations: state.allocations,
            brokerType: broker,
            boundaries,
            latestSignals,
            strategies: ctx.store.session.state.strategies,
            outcomes: state.automaticRunOutcomes,
            intents: state.intents,
            localAccountHash,
          };
  }
}
