// The pre-close refresh: a pre-close allocation runs at a time its strategy's latest signal gives
// (the end of the signal's execution window, less a lead), so that signal must be fetched before
// the close. On an early-close day the window ends near 13:00 and the 15:55 fallback would miss
// it. Every 15 seconds (and on every native tick), inside the refresh windows, the pre-close
// allocations are refreshed; what other allocations hold is kept (the refresh merges). With a
// clock the checks keep step with it and the stretch between windows is slept through.
import type { BrokerType } from "../domain/broker";
import { preCloseRefreshAllocations } from "../domain/scheduler/refresh";
import { isPreCloseRefreshWindow, nextPreCloseRefreshWindow } from "../domain/scheduler/schedule";
import { startScheduleTicker, type TickerHost, type TickerQuiet } from "../domain/scheduler/ticker";

export const PRE_CLOSE_REFRESH_MS = 15_000;

interface PreCloseAllocation {
  strategyId: string;
  brokerType?: string;
  enabled: boolean;
  allocationPercent: number;
  executionTiming?: string;
}

export interface PreCloseRefreshDeps<A extends PreCloseAllocation> extends TickerHost {
  // The service-corrected clock.
  now(): number;
  // Refreshes these allocations' signals with purpose "automatic", merging into what is held.
  refresh(allocations: A[]): Promise<unknown>;
  log(message: string, error: unknown): void;
}

export class PreCloseRefresh<A extends PreCloseAllocation> {
  private stopTicker: (() => void) | null = null;
  private key = "";
  private allocations: A[] = [];
  private running = false;

  constructor(private readonly deps: PreCloseRefreshDeps<A>) {}

  // Called whenever the signed-in user, the allocations or the active broker may have changed: the
  // ticker runs while someone is signed in and the broker has a pre-close allocation, and starts
  // again (checking at once) when the allocations it would refresh change.
  update(signedIn: boolean, allocations: readonly A[], broker: BrokerType): void {
    const due = signedIn ? preCloseRefreshAllocations(allocations, broker) : [];
    const key = due.length === 0 ? "" : `${broker}|${JSON.stringify(due)}`;
    if (key === this.key) return;
    this.stop();
    this.key = key;
    this.allocations = due;
    if (due.length === 0) return;
    const host = this.deps.clock ? { ...this.deps, quiet: this.quiet } : this.deps;
    this.stopTicker = startScheduleTicker(PRE_CLOSE_REFRESH_MS, () => void this.check().catch((error) => this.deps.log("Unable to refresh the pre-close signals", error)), host);
  }

  // Outside the windows, with no refresh running, the checks up to the next window find nothing.
  // Only the time changes that (new allocations start the ticker again), so nothing tells the
  // ticker of a change; it looks at the time again within its longest sleep anyway.
  private readonly quiet: TickerQuiet = {
    until: () => {
      const now = this.deps.now();
      return this.running || isPreCloseRefreshWindow(now) ? null : nextPreCloseRefreshWindow(now);
    },
    onChange: () => () => {},
  };

  stop(): void {
    this.stopTicker?.();
    this.stopTicker = null;
    this.key = "";
    this.allocations = [];
  }

  private async check(): Promise<void> {
    // A slow service never stacks refreshes: the next check after it answers asks again.
    if (this.running || !isPreCloseRefreshWindow(this.deps.now())) return;
    const allocations = this.allocations;
    this.running = true;
    try {
      await this.deps.refresh(allocations);
    } finally {
      this.running = false;
    }
  }
}
