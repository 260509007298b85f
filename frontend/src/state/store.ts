// The page's durable state in one place: the local state record, saved on every change, and the
// desktop session. Start-up loads the record and restores the session before any timer acts.
import type { StoredText } from "../i18n/stored_text";
import { isDesktop } from "../api/bridge";
import { call } from "../api/commands";
import { browserTransport, serviceClients, type ServiceTransport } from "../api/service";
import { verifyAndMap, type VerifiedSignal } from "../domain/signals";
import { TRUSTED_KEYS } from "../domain/signals/trusted_keys";
import { parseInstant } from "../domain/time";
import {
  addAuditEvent,
  auditEvent,
  createSaveChain,
  loadLocalState,
  pageStorage,
  systemClock,
  type AuditLevel,
  type Clock,
  type LocalState,
  type StateStorage,
} from "./local_state";
import { adoptOwner, clearServiceState } from "./operations";
import { DesktopSessionController } from "./session";

export interface StoreOptions {
  storage?: StateStorage | null;
  clock?: Clock;
  transport?: ServiceTransport;
  origin?: string;
  // Signing out disconnects both brokers; their failures do not stop it.
  disconnectBrokers?: () => Promise<void>;
  // Sign-in, sign-out and session expiry drop what was cached for the previous session.
  dropCaches?: () => void;
}

export class PageStore {
  private record: LocalState;
  private readonly listeners = new Set<(state: LocalState) => void>();
  private readonly save: (state: LocalState) => Promise<boolean>;
  private lastSave: Promise<boolean> = Promise.resolve(true);
  private readonly clock: Clock;
  readonly session: DesktopSessionController<VerifiedSignal>;

  constructor(options: StoreOptions = {}) {
    const storage = options.storage === undefined ? pageStorage() : options.storage;
    this.clock = options.clock ?? systemClock;
    this.record = loadLocalState(storage, this.clock);
    this.save = createSaveChain({
      storage,
      writeAuditSnapshot: isDesktop() ? (snapshot) => call("write_execution_audit_snapshot", { snapshot }) : undefined,
      now: () => this.clock.now(),
    });
    const transport = options.transport ?? browserTransport();
    const serviceOptions = {
      origin: options.origin,
      transport,
      parseTime: parseInstant,
      verifySignal: (raw: unknown) => verifyAndMap(raw, TRUSTED_KEYS),
    };
    this.session = new DesktopSessionController<VerifiedSignal>({
      native: {
        load: () => call("load_desktop_session"),
        save: (session) => call("save_desktop_session", { session }),
        clear: () => call("clear_desktop_session"),
        openUrl: (url) => call("open_desktop_auth_url", { url }),
      },
      storage,
      clients: (token) => serviceClients(token, serviceOptions),
      parseTime: parseInstant,
      now: () => transport.now(),
      sleep: (ms) => transport.sleep(ms),
      locale: () => this.record.locale,
      audit: (message, level, text) => this.audit(message, level, text),
      signedOut: async (how) => {
        if (how === "sign_out") await options.disconnectBrokers?.().catch(() => {});
        await this.update((state) => clearServiceState(state, how));
      },
      bootstrapped: (bootstrap) => this.update((state) => adoptOwner(state, bootstrap.userId)),
      dropCaches: () => options.dropCaches?.(),
    });
  }

  get state(): LocalState {
    return this.record;
  }

  subscribe(listener: (state: LocalState) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Every change is saved; the promise answers whether that save (with its audit snapshot) finished.
  update(change: (state: LocalState) => LocalState): Promise<boolean> {
    const next = change(this.record);
    if (next === this.record) return this.lastSave;
    this.record = next;
    for (const listener of this.listeners) listener(next);
    this.lastSave = this.save(next);
    return this.lastSave;
  }

  // An audit event; with its kept text it is shown in the page's language of the moment.
  audit(message: string, level: AuditLevel = "info", text?: StoredText): Promise<boolean> {
    return this.update((state) => ({ ...state, auditEvents: addAuditEvent(state.auditEvents, auditEvent(this.clock, message, level, text)) }));
  }
}
