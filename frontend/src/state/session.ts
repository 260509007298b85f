// The desktop session: restored from the core at start-up, made by the device sign-in in the
// user's browser, ended by sign-out or by a 401. The session lives in the core's private store;
// the page keeps no credential of its own.
import { keyed, shownText, stored, written, type StoredText } from "../i18n/stored_text";
import { errorText } from "../api/bridge";
import { VentorelApiError, type ServiceClients } from "../api/service";
import type { Bootstrap, DesktopSession, ExecutableStrategy } from "../types/service";
import { LEGACY_SESSION_KEY, type AuditLevel, type Locale, type StateStorage } from "./local_state";

// The sign-in line in `locale`: its kept text written again, else the text as it was written.
export function statusLine(view: Pick<SessionView, "status" | "statusText">, locale: Locale): string | null {
  return view.status === null ? null : shownText({ message: view.status, text: view.statusText }, locale);
}

export const LOGIN_EXPIRED = "Login authorization expired. Please start again.";
export const API_UNAVAILABLE = "Desktop API unavailable.";
const DEFAULT_USER = "Ventorel user";

export type SignInStep = "request_authorization" | "open_browser" | "wait_for_approval" | "save_session";

export interface SessionView {
  token: string | null;
  signedIn: boolean;
  email: string | null;
  bootstrap: Bootstrap | null;
  strategies: ExecutableStrategy[];
  // The service's clock minus the device's, from the last bootstrap.
  clockOffsetMs: number;
  signingIn: boolean;
  step: SignInStep | null;
  // The sign-in line as written in the language of the moment, and its kept text, which the page
  // writes again in the language it shows (an error's text has none).
  status: string | null;
  statusText: StoredText | null;
  reopenUrl: string | null;
  // The code the browser's page shows while a sign-in waits for approval: the user compares the
  // two, so it stays on screen whatever the status line says meanwhile.
  deviceCode: string | null;
  // The last session ended because the service refused it (401), not because the user signed out.
  expired: boolean;
  // The core has not yet said whether it keeps a session: the page claims neither one nor none.
  restoring: boolean;
  // The last sign-in or reload got no answer from the service: the page offers to try again.
  unreachable: boolean;
}

export interface SessionDeps<S> {
  native: {
    load(): Promise<string | null>;
    save(text: string): Promise<unknown>;
    clear(): Promise<unknown>;
    openUrl(url: string): Promise<unknown>;
  };
  storage: StateStorage | null;
  clients(token: string | null): ServiceClients<S>;
  parseTime(text: unknown): number | null;
  now(): number;
  sleep(ms: number): Promise<void>;
  locale(): Locale;
  audit(message: string, level: AuditLevel, text?: StoredText): void;
  // Sign-out also disconnects the brokers and forgets the service's signals in the local state;
  // an expiry keeps the broker connections and the activation boundaries.
  signedOut(how: "sign_out" | "expired"): Promise<void> | void;
  // Research and per-strategy issues the page cached for the previous session.
  dropCaches?(): void;
  bootstrapped?(bootstrap: Bootstrap): void;
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : API_UNAVAILABLE;
}

// The service gave no answer at all (the request could not be sent, or its time ran out): the
// network or the service is down, which the page says in its own words, offering to try again.
function unreachable(error: unknown): boolean {
  if (error instanceof VentorelApiError) return error.status === 408 && error.responseStatus === null;
  return error instanceof TypeError;
}

function failureText(error: unknown): StoredText | string {
  return unreachable(error) ? keyed.signIn("serviceUnreachable") : messageOf(error);
}

function usable(session: unknown, now: number, parseTime: (text: unknown) => number | null, expiryMustParse: boolean): session is DesktopSession {
  if (!session || typeof session !== "object") return false;
  const s = session as Partial<DesktopSession>;
  if (typeof s.accessToken !== "string" || s.accessToken === "") return false;
  const expires = parseTime(s.expiresAt);
  if (expiryMustParse) {
    const id = s.user && typeof s.user === "object" ? s.user.id : undefined;
    return typeof id === "string" && id !== "" && expires !== null && expires > now;
  }
  // A session the page kept itself counts until its expiry is known to be past.
  return expires === null || expires > now;
}

function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export class DesktopSessionController<S> {
  private readonly deps: SessionDeps<S>;
  private view: SessionView = {
    token: null,
    signedIn: false,
    email: null,
    bootstrap: null,
    strategies: [],
    clockOffsetMs: 0,
    signingIn: false,
    step: null,
    status: null,
    statusText: null,
    reopenUrl: null,
    deviceCode: null,
    expired: false,
    restoring: true,
    unreachable: false,
  };
  private clientsNow: ServiceClients<S>;
  private readonly listeners = new Set<(view: SessionView) => void>();

  constructor(deps: SessionDeps<S>) {
    this.deps = deps;
    this.clientsNow = deps.clients(null);
  }

  get state(): SessionView {
    return this.view;
  }

  get clients(): ServiceClients<S> {
    return this.clientsNow;
  }

  subscribe(listener: (view: SessionView) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Settles once the core has answered whether it keeps a session (not when its user is loaded).
  whenRestored(): Promise<void> {
    if (!this.view.restoring) return Promise.resolve();
    return new Promise((resolve) => {
      const stop = this.subscribe((view) => {
        if (view.restoring) return;
        stop();
        resolve();
      });
    });
  }

  private update(change: Partial<SessionView>): void {
    this.view = { ...this.view, ...change };
    for (const listener of this.listeners) listener(this.view);
  }

  private get locale(): Locale {
    return this.deps.locale() === "en" ? "en" : "zh-CN";
  }

  // The sign-in line: a kept text, written now in the page's language, or an error's own text.
  private say(text: StoredText | string | null): Pick<SessionView, "status" | "statusText"> {
    if (text === null || typeof text === "string") return { status: text, statusText: null };
    return { status: written(text, this.locale).message, statusText: text };
  }

  // An audit event kept with its key: shown later in the page's language.
  private auditKept(text: StoredText, level: AuditLevel): void {
    this.deps.audit(written(text, this.locale).message, level, text);
  }

  private removeLegacyKey(): void {
    try {
      this.deps.storage?.removeItem(LEGACY_SESSION_KEY);
    } catch {
      // Storage that cannot be touched holds nothing to remove.
    }
  }

  private readLegacyKey(): string | null {
    try {
      return this.deps.storage?.getItem(LEGACY_SESSION_KEY) ?? null;
    } catch {
      return null;
    }
  }

  // Start-up: the core's session, else a session an older page kept in local storage, which is
  // handed to the core once and removed.
  async restore(): Promise<void> {
    const { native, parseTime } = this.deps;
    try {
      const stored = await native.load();
      if (stored !== null) {
        const session = parseJson(stored);
        if (usable(session, this.deps.now(), parseTime, true)) {
          await this.setSession(session);
          return;
        }
        await native.clear();
        this.removeLegacyKey();
        this.signedOutView(keyed.auth("signInToLoadStrategies"));
        return;
      }
      const legacy = this.readLegacyKey();
      if (legacy === null) {
        this.signedOutView(keyed.auth("signInToLoadStrategies"));
        return;
      }
      const session = parseJson(legacy);
      try {
        if (!usable(session, this.deps.now(), parseTime, false)) {
          this.signedOutView(keyed.auth("signInToLoadStrategies"));
          return;
        }
        await native.save(legacy);
      } finally {
        this.removeLegacyKey();
      }
      await this.setSession(session);
    } catch (error) {
      console.error("Unable to restore secure desktop state", error);
      this.signedOutView(messageOf(error));
    }
  }

  private signedOutView(status: StoredText | string | null): void {
    this.clientsNow = this.deps.clients(null);
    this.update({ token: null, signedIn: false, email: null, bootstrap: null, strategies: [], ...this.say(status), expired: false, restoring: false });
  }

  private async setSession(session: DesktopSession): Promise<void> {
    this.clientsNow = this.deps.clients(session.accessToken);
    const email = typeof session.user.email === "string" ? session.user.email : null;
    this.update({ token: session.accessToken, signedIn: true, email, bootstrap: null, strategies: [], expired: false, restoring: false });
    await this.reload();
  }

  // Bootstrap and the executable strategies, read together; a 401 from either ends the session.
  async reload(): Promise<void> {
    const token = this.view.token;
    if (!token) return;
    const desktop = this.clientsNow.desktop;
    const [bootstrap, strategies] = await Promise.allSettled([desktop.bootstrap(), desktop.listStrategies()]);
    if (this.view.token !== token) return;
    this.update({ unreachable: false });
    for (const result of [bootstrap, strategies]) {
      if (result.status === "rejected" && (await this.handleApiError(result.reason))) return;
    }
    const change: Partial<SessionView> = {};
    if (bootstrap.status === "fulfilled") {
      const serverTime = this.deps.parseTime(bootstrap.value.serverTime);
      change.bootstrap = bootstrap.value;
      if (serverTime !== null) change.clockOffsetMs = serverTime - this.deps.now();
      this.deps.bootstrapped?.(bootstrap.value);
    }
    if (strategies.status === "fulfilled") change.strategies = strategies.value;
    const failure = [bootstrap, strategies].find((r): r is PromiseRejectedResult => r.status === "rejected");
    if (failure) Object.assign(change, this.say(failureText(failure.reason)), { unreachable: unreachable(failure.reason) });
    this.update(change);
  }

  // A 401 of the desktop API ends the session without revoking it. Answers whether it did.
  async handleApiError(error: unknown): Promise<boolean> {
    if (!(error instanceof VentorelApiError) || error.status !== 401 || !this.view.token) return false;
    this.clientsNow = this.deps.clients(null);
    this.update({ token: null, signedIn: false, email: null, bootstrap: null, strategies: [], expired: true });
    this.removeLegacyKey();
    this.deps.dropCaches?.();
    await Promise.resolve(this.deps.signedOut("expired")).catch(() => {});
    try {
      await this.deps.native.clear();
      this.update(this.say(keyed.auth("sessionExpired")));
    } catch (clearError) {
      this.update(this.say(messageOf(clearError)));
    }
    return true;
  }

  async reopenAuthorizationPage(): Promise<void> {
    if (!this.view.reopenUrl) return;
    try {
      await this.deps.native.openUrl(this.view.reopenUrl);
    } catch (error) {
      this.update(this.say(messageOf(error)));
    }
  }

  // The device sign-in; a second request while one runs is ignored.
  async signIn(): Promise<void> {
    if (this.view.signingIn) return;
    const { native, parseTime, now, sleep } = this.deps;
    let step: SignInStep = "request_authorization";
    this.update({ signingIn: true, step, ...this.say(keyed.auth("openingBrowserSignIn")), reopenUrl: null, unreachable: false });
    try {
      const auth = this.clientsNow.auth;
      const device = await auth.startDeviceAuthorization();

      step = "open_browser";
      this.update({ step, reopenUrl: device.verificationUriComplete, deviceCode: device.userCode, ...this.say(keyed.auth("waitingBrowserApproval", device.userCode)) });
      try {
        await native.openUrl(device.verificationUriComplete);
      } catch (error) {
        this.auditKept(keyed.run("loginBrowserFailed", errorText(error)), "warn");
        this.update(this.say(keyed.signIn("browserFailed")));
      }

      step = "wait_for_approval";
      this.update({ step });
      const end = parseTime(device.expiresAt);
      let session: DesktopSession | null = null;
      while (end !== null && session === null) {
        const left = end - now();
        if (left <= 0) break;
        await sleep(Math.min(device.intervalSeconds * 1000, left));
        if (now() >= end) break;
        try {
          const poll = await auth.pollDeviceAuthorization(device.deviceCode);
          if (poll.status === "approved") session = poll.session;
        } catch (error) {
          if (error instanceof VentorelApiError && !(error.status === 408 || error.status === 429 || error.status >= 500)) throw error;
          this.update(this.say(keyed.signIn("interrupted")));
        }
      }
      if (session === null) throw new Error(LOGIN_EXPIRED);

      step = "save_session";
      this.update({ step });
      await native.save(JSON.stringify(session));
      this.removeLegacyKey();
      this.deps.dropCaches?.();
      const email = typeof session.user?.email === "string" && session.user.email !== "" ? session.user.email : DEFAULT_USER;
      this.update({ ...this.say(keyed.auth("signedInAs", email)), reopenUrl: null });
      this.auditKept(keyed.audit("signedIn"), "info");
      await this.setSession(session);
    } catch (error) {
      const message = failureText(error);
      this.update({ ...this.say(message), unreachable: unreachable(error) });
      this.auditKept(stored("run.loginFailed", step, message), "warn");
    } finally {
      this.update({ signingIn: false, step: null, deviceCode: null });
    }
  }

  async signOut(): Promise<void> {
    const token = this.view.token;
    if (token) {
      try {
        await this.clientsNow.auth.revokeSession(token, false);
      } catch (error) {
        this.auditKept(keyed.signIn("revokeFailed", messageOf(error)), "warn");
      }
    }
    await Promise.resolve(this.deps.signedOut("sign_out")).catch(() => {});
    let status: StoredText | string = keyed.auth("signInToLoadStrategies");
    try {
      await this.deps.native.clear();
    } catch (error) {
      status = messageOf(error);
    }
    this.removeLegacyKey();
    this.deps.dropCaches?.();
    this.signedOutView(status);
    this.update({ reopenUrl: null });
    this.auditKept(keyed.audit("signedOut"), "warn");
  }
}
