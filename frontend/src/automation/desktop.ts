// The page's side of the desktop: the lifecycle events of the shell, the quit confirmation, the
// one-line background status the tray shows, and the start-up entry of every running allocation.
import { effectiveAllocations } from "../domain/scheduler/tick";
import type { Locale } from "../i18n/locale";
import { keyed } from "../i18n/stored_text";
import { backgroundStatusLine } from "./background_status";
import type { AutomationContext } from "./context";
import { errorMessage } from "./executor";

export interface DesktopView {
  quitDialogOpen: boolean;
  backgroundStatus: string;
}

export class Desktop {
  private quitDialogOpen = false;
  private backgroundStatus = "";
  private lifecycleStops: Array<() => void> = [];
  private lifecycleLocale: Locale | null = null;
  private readonly startedFor = new Set<string>();

  constructor(private readonly ctx: AutomationContext) {}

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

  // The tray line, sent when it changes; the next instant moves on as time passes, so the
  // scheduler tick asks again.
  sendBackgroundStatus(): void {
    const { ctx } = this;
    const state = ctx.state;
    const line = backgroundStatusLine({
      locale: state.locale,
      brokerType: state.brokerType,
      signedIn: ctx.store.session.state.signedIn,
      brokerConnected: ctx.units.connections.isConnected(state.brokerType),
      allocations: effectiveAllocations(state.allocations, state.brokerType, ctx.units.signals.latest),
      now: ctx.now(),
    });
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
