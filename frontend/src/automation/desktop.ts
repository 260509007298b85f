// The page's side of the desktop: the lifecycle events of the shell, the quit confirmation, the
// one-line background status the tray shows, and the start-up entry of every running allocation.
import type { BrokerType } from "../domain/broker";
import { pausedBrokerAutomation } from "../domain/health/paused_broker";
import { runningRun } from "../domain/health/running";
import { effectiveAllocations } from "../domain/scheduler/tick";
import type { VerifiedSignal } from "../domain/signals";
import type { Locale } from "../i18n/locale";
import { keyed } from "../i18n/stored_text";
import { backgroundStatus } from "./background_status";
import { latestStoppedOutcome, stoppedCounts } from "../domain/health/stopped_run";
import type { AutomationContext } from "./context";
import { errorMessage } from "./executor";

export interface DesktopView {
  quitDialogOpen: boolean;
  backgroundStatus: string;
}

// What the tray line reads of the other units, handed in by the composition.
export interface DesktopInputs {
  connected(broker: BrokerType): boolean;
  latestSignals(): Readonly<Record<string, VerifiedSignal>>;
  // The intent of the run that executes now.
  runningIntentId(): string | null;
}

export class Desktop {
  private quitDialogOpen = false;
  private backgroundStatus = "";
  // What the line was made from and until when it holds: asked again before then with the same
  // objects, it is not made again.
  private statusMade: { from: number; until: number; inputs: readonly unknown[] } | null = null;
  private lifecycleStops: Array<() => void> = [];
  private lifecycleLocale: Locale | null = null;
  private readonly startedFor = new Set<string>();

  constructor(
    private readonly ctx: AutomationContext,
    private readonly inputs: DesktopInputs,
  ) {}

  get view(): DesktopView {
    return { quitDialogOpen: this.quitDialogOpen, backgroundStatus: this.backgroundStatus };
  }

  stop(): void {
    for (const stop of this.lifecycleStops.splice(0)) stop();
    this.lifecycleLocale = null;
  }

  // The listeners carry the locale of their texts: they are registered again when it changes.
  listenLifecycle(): void {
    const { ctx } = this;
    if (this.lifecycleLocale === ctx.state.locale) return;
    for (const stop of this.lifecycleStops.splice(0)) stop();
    this.lifecycleLocale = ctx.state.locale;
    const t = keyed.run;
    this.lifecycleStops.push(
      ctx.host.listen("vrl://app-backgrounded", () => void ctx.auditText(t("windowClosed"), "info")),
      ctx.host.listen("vrl://app-lifecycle", (payload) => {
        const text =
          payload === "autostart_enabled" ? t("launchAtLoginEnabled") : payload === "autostart_disabled" ? t("launchAtLoginDisabled") : t("launchAtLoginFailed");
        void ctx.auditText(text, payload === "autostart_failed" ? "warn" : "info");
      }),
      ctx.host.listen("vrl://quit-confirmation-requested", () => {
        this.quitDialogOpen = true;
        ctx.changed();
      }),
    );
  }

  // Once per user and page load, when the record is that user's: every allocation that runs says
  // the executor started.
  logStart(user: string | null): void {
    const { ctx } = this;
    if (user === null || ctx.state.ownerUserId !== user || this.startedFor.has(user)) return;
    this.startedFor.add(user);
    const channel = ctx.options.channel ?? "production";
    void ctx.appendRunLogs(
      ctx.state.allocations
        .filter((a) => a.enabled && a.allocationPercent > 0)
        .map((a) => ({ strategyId: a.strategyId, brokerType: a.brokerType ?? "ibkr", type: "app_started" as const, level: "info" as const, details: { channel } })),
    );
  }

  // Until when the tray line last made stays true while its inputs stay as they were.
  get backgroundStatusUntil(): number | null {
    return this.statusMade?.until ?? null;
  }

  // The tray line, sent when it changes; the next instant moves on as time passes, so the
  // scheduler tick asks again.
  sendBackgroundStatus(): void {
    const { ctx } = this;
    const state = ctx.state;
    const signedIn = ctx.store.session.state.signedIn;
    const brokerConnected = this.inputs.connected(state.brokerType);
    const now = ctx.now();
    const runningId = this.inputs.runningIntentId();
    const latest = this.inputs.latestSignals();
    // A run's orders so far live in its intent: the ledger is read only while one runs.
    const ledger = runningId ? state.intents : null;
    // Asked at every tick, so it compares in place and allocates nothing.
    const made = this.statusMade;
    if (made !== null && now >= made.from && now < made.until) {
      const i = made.inputs;
      if (i[0] === state.locale && i[1] === state.brokerType && i[2] === signedIn && i[3] === brokerConnected && i[4] === state.allocations && i[5] === latest && i[6] === runningId && i[7] === ledger && i[8] === state.automaticRunOutcomes) return;
    }
    const inputs = [state.locale, state.brokerType, signedIn, brokerConnected, state.allocations, latest, runningId, ledger, state.automaticRunOutcomes];
    const running = runningRun(state.intents, runningId);
    const allocations = effectiveAllocations(state.allocations, state.brokerType, latest, now);
    const stopped = latestStoppedOutcome(state.automaticRunOutcomes, state.brokerType, allocations, now);
    const stoppedCount = stopped && stoppedCounts(stopped);
    const { line, until } = backgroundStatus({
      locale: state.locale,
      brokerType: state.brokerType,
      signedIn,
      brokerConnected,
      allocations,
      now,
      running: running && {
        names: state.allocations.filter((a) => (a.brokerType ?? "ibkr") === state.brokerType && running.strategyIds.has(a.strategyId)).map((a) => a.strategyName || a.strategyId),
        progress: running.progress,
      },
      pausedBroker: pausedBrokerAutomation(state.allocations, state.brokerType),
      stopped: stopped && stoppedCount && {
        names: state.allocations.filter((a) => (a.brokerType ?? "ibkr") === state.brokerType && stopped.strategyIds.includes(a.strategyId)).map((a) => a.strategyName || a.strategyId),
        ...stoppedCount,
      },
    });
    this.statusMade = { from: now, until, inputs };
    if (line === this.backgroundStatus) return;
    this.backgroundStatus = line;
    if (!ctx.host.inShell) return;
    // Not shown to the user: a shell without a tray (or a failed call) only leaves a console note.
    ctx.host.call("update_background_status", { status: line }).catch((error) => ctx.host.console.warn("Unable to update background executor status", error));
  }

  closeQuitDialog(): void {
    this.quitDialogOpen = false;
    this.ctx.changed();
  }

  // Ends the process; a running execution is not waited for.
  async confirmQuit(): Promise<void> {
    try {
      await this.ctx.host.call("confirm_explicit_quit");
    } catch (error) {
      await this.ctx.auditText(keyed.run("quitFailed", errorMessage(error)), "error");
    }
  }
}
