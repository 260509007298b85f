// The managed-gateway panel's state and its two actions, apart from any drawing. The native
// commands come in as functions, so the panel never touches the bridge.
import { gatewayErrorText, gatewayPhaseText, type Locale } from "../i18n";
import { gatewayPanelText } from "../i18n/local_views";
import type { ManagedGatewayConfig, ManagedGatewayCredentials, ManagedGatewayView } from "../types/core";

export type GatewayMode = "paper" | "live";

export interface GatewayCommands {
  status(): Promise<ManagedGatewayView>;
  save(settings: ManagedGatewayConfig, credentials: ManagedGatewayCredentials | null): Promise<ManagedGatewayView>;
  start(): Promise<ManagedGatewayView>;
  stop(): Promise<ManagedGatewayView>;
  openDownload(): Promise<unknown>;
}

// The core answers this when no managed gateway was ever installed in this process.
export const GATEWAY_MANAGER_UNAVAILABLE = "gateway_manager_unavailable";
export const GATEWAY_POLL_MS = 3_000;
// What the panel tells the page after it started or stopped the gateway.
export type GatewayChange = "started" | "stopped";

export interface GatewayPanelState {
  view: ManagedGatewayView | null;
  // The status poll was answered with "gateway_manager_unavailable" and no view ever came.
  unavailable: boolean;
  path: string;
  mode: GatewayMode;
  username: string;
  password: string;
  totp: string;
  acceptPaperNotice: boolean;
  busy: boolean;
  error: string;
}

export const INITIAL_PANEL: GatewayPanelState = {
  view: null,
  unavailable: false,
  path: "",
  mode: "paper",
  username: "",
  password: "",
  totp: "",
  acceptPaperNotice: false,
  busy: false,
  error: "",
};

export function portForMode(mode: GatewayMode): number {
  return mode === "live" ? 4001 : 4002;
}

// A new view: the path field fills once while empty; a stored path brings its mode and the
// paper-notice choice with it whenever the stored path or mode change.
export function withView(panel: GatewayPanelState, view: ManagedGatewayView): GatewayPanelState {
  const previous = panel.view?.config;
  const next: GatewayPanelState = { ...panel, view, unavailable: false };
  if (next.path === "") next.path = view.config.gatewayPath || view.detectedPaths[0] || "";
  const storedChanged = !previous || previous.gatewayPath !== view.config.gatewayPath || previous.mode !== view.config.mode;
  if (storedChanged && view.config.gatewayPath !== "") next.mode = view.config.mode === "live" ? "live" : "paper";
  if (!previous || previous.acceptPaperNotice !== view.config.acceptPaperNotice) next.acceptPaperNotice = view.config.acceptPaperNotice;
  return next;
}

export function modesOffered(buildChannel: string): GatewayMode[] {
  return buildChannel === "staging" ? ["paper"] : ["paper", "live"];
}

export function fieldsLocked(panel: GatewayPanelState): boolean {
  return panel.busy || panel.view?.config.desiredRunning === true;
}

export function statusLine(view: ManagedGatewayView, locale: Locale = "zh-CN"): string {
  const suffix = view.status.accountSuffix;
  return gatewayPhaseText(view.status.phase, locale) + (suffix ? gatewayPanelText[locale].accountSuffix(suffix) : "");
}

export function mainButtonText(panel: GatewayPanelState, locale: Locale = "zh-CN"): string {
  const t = gatewayPanelText[locale];
  if (panel.busy) return t.busy;
  return panel.view?.config.desiredRunning ? t.stop : t.saveAndStart;
}

// The panel's error in `locale`: a known code as its text, any other text as it came.
export function errorLine(panel: GatewayPanelState, locale: Locale = "zh-CN"): string {
  return gatewayErrorText(panel.error, locale);
}

// What "save and start" sends: empty name and password keep the stored credentials.
export function saveArguments(panel: GatewayPanelState): { settings: ManagedGatewayConfig; credentials: ManagedGatewayCredentials | null } {
  return {
    settings: {
      gatewayPath: panel.path,
      mode: panel.mode,
      enabled: true,
      desiredRunning: false,
      credentialsSaved: false,
      acceptPaperNotice: panel.acceptPaperNotice,
    },
    credentials:
      panel.username !== "" || panel.password !== "" ? { username: panel.username, password: panel.password, totp: panel.totp } : null,
  };
}

export interface PanelEffects {
  commands: GatewayCommands;
  // Points the IB connection at the managed gateway's port, with no account filter.
  useManagedConnection(port: number): void | Promise<unknown>;
  // The page's action for a started or stopped gateway (the automatic IB connection follows it).
  gatewayChanged(change: GatewayChange): void;
}

// The failure as the core gave it: a code the panel writes in the page's language when shown.
function failureText(error: unknown): string {
  return error instanceof Error ? error.message : typeof error === "string" ? error : String(error);
}

// The panel's state with its actions; `set` receives every change.
export class GatewayPanel {
  private state: GatewayPanelState = { ...INITIAL_PANEL };

  constructor(
    private readonly effects: PanelEffects,
    private readonly set: (state: GatewayPanelState) => void,
  ) {}

  get current(): GatewayPanelState {
    return this.state;
  }

  edit(change: Partial<Pick<GatewayPanelState, "path" | "mode" | "username" | "password" | "totp" | "acceptPaperNotice">>): void {
    this.update({ ...this.state, ...change });
  }

  // A poll: the last view stays on any failure but the manager's absence.
  async poll(): Promise<void> {
    try {
      this.update(withView(this.state, await this.effects.commands.status()));
    } catch (error) {
      if (this.state.view === null && failureText(error) === GATEWAY_MANAGER_UNAVAILABLE) this.update({ ...this.state, unavailable: true });
    }
  }

  async toggle(): Promise<void> {
    if (this.state.busy) return;
    const running = this.state.view?.config.desiredRunning === true;
    this.update({ ...this.state, busy: true, error: "" });
    try {
      if (running) {
        const view = await this.effects.commands.stop();
        this.update(withView(this.state, view));
        this.effects.gatewayChanged("stopped");
      } else {
        const { settings, credentials } = saveArguments(this.state);
        const saved = await this.effects.commands.save(settings, credentials);
        this.update({ ...withView(this.state, saved), username: "", password: "", totp: "" });
        await this.effects.useManagedConnection(portForMode(settings.mode));
        const started = await this.effects.commands.start();
        this.update(withView(this.state, started));
        this.effects.gatewayChanged("started");
      }
    } catch (error) {
      this.update({ ...this.state, error: failureText(error) });
    } finally {
      this.update({ ...this.state, busy: false });
    }
  }

  async openDownload(): Promise<void> {
    try {
      await this.effects.commands.openDownload();
    } catch (error) {
      this.update({ ...this.state, error: failureText(error) });
    }
  }

  private update(next: GatewayPanelState): void {
    this.state = next;
    this.set(next);
  }
}
