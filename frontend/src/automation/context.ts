// What the units of the automation share: the page store, the host's clock, timers and commands,
// the broker ports, the service clock's offset, and the writes every unit makes (audit events,
// run-log entries, outcomes). Each unit owns its own state and timers; what it reads of another
// unit it is handed by the composing Automation, as the inputs declared beside it.
import type { BrokerPort as AdapterPort, ConnectionSettings } from "../api/brokers";
import type { CommandArgs, CommandResult } from "../api/commands";
import type { BrokerType } from "../domain/broker";
import { createRunLogEntry, mergeRunLogs, type NewEntry } from "../domain/run-logs";
import { recordAutomaticRunOutcome, type OutcomeInput } from "../domain/scheduler/runs";
import type { VerifiedSignal } from "../domain/signals";
import { addAuditEvent, auditEvent, type Allocation, type AuditLevel, type Clock, type LocalState } from "../state/local_state";
import type { PageStore } from "../state/store";
import { written, type StoredText } from "../i18n/stored_text";
import { brokerAllocations } from "./workspace_plan";

// One broker's commands as the adapters of api/brokers offer them, typed by the command map.
export type BrokerPort<B extends BrokerType> = AdapterPort<B, VerifiedSignal>;

export interface AutomationHost {
  inShell: boolean;
  call(name: "update_background_status", args: CommandArgs<"update_background_status">): Promise<CommandResult<"update_background_status">>;
  call(name: "confirm_explicit_quit"): Promise<CommandResult<"confirm_explicit_quit">>;
  call(name: "managed_gateway_status"): Promise<CommandResult<"managed_gateway_status"> | null>;
  listen(event: "vrl://native-schedule-tick" | "vrl://app-backgrounded" | "vrl://app-lifecycle" | "vrl://quit-confirmation-requested", handler: (payload: unknown) => void): () => void;
  setTimeout(handler: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(handler: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  // Timers for the scheduler tick kept in step with the service clock; without them it ticks on
  // a plain interval.
  alignedTimers?: {
    setTimeout(handler: () => void, ms: number): unknown;
    clearTimeout(handle: unknown): void;
    setInterval(handler: () => void, ms: number): unknown;
    clearInterval(handle: unknown): void;
  };
  now(): number;
  random(): number;
  console: Pick<Console, "error" | "warn">;
}

export interface AutomationOptions {
  store: PageStore;
  ibkr: BrokerPort<"ibkr">;
  longbridge: BrokerPort<"longbridge">;
  host: AutomationHost;
  // The research cache; a preparation and the manual signal refresh reload it.
  loadResearch?: (strategyId: string, force: boolean) => void;
  liveExecutionEnabled: boolean;
  extendedHoursEnabled: boolean;
  // The build channel the start-up run-log entries name.
  channel?: string;
}

export class AutomationContext {
  // The service clock's lead over the device clock, from the last bootstrap or kill-switch read.
  clockOffsetMs = 0;

  constructor(
    readonly options: AutomationOptions,
    // Tells the composer that some unit's slice of the view changed.
    readonly changed: () => void,
  ) {}

  get store(): PageStore {
    return this.options.store;
  }

  get state(): LocalState {
    return this.options.store.state;
  }

  get host(): AutomationHost {
    return this.options.host;
  }

  get clock(): Clock {
    return { now: () => this.host.now(), random: () => this.host.random() };
  }

  // The page's "now" for signals, quotes, gates and the scheduler: the device clock plus the offset.
  now(): number {
    return this.host.now() + this.clockOffsetMs;
  }

  port(broker: BrokerType): BrokerPort<"ibkr"> | BrokerPort<"longbridge"> {
    return broker === "ibkr" ? this.options.ibkr : this.options.longbridge;
  }

  settings(): ConnectionSettings {
    return this.state.ibkrConnection;
  }

  // The active broker's enabled allocations with a positive percentage.
  brokerAllocations(): Allocation[] {
    return brokerAllocations(this.state.allocations, this.state.brokerType);
  }

  audit(message: string, level: AuditLevel, text?: StoredText): Promise<boolean> {
    return this.store.audit(message, level, text);
  }

  // An audit event written from its kept text, in the language of the moment and shown later in
  // the page's language.
  auditText(text: StoredText, level: AuditLevel): Promise<boolean> {
    const { message } = written(text, this.state.locale);
    return this.store.audit(message, level, text);
  }

  entries(fresh: readonly NewEntry[]) {
    const now = this.host.now();
    return fresh.map((entry) => createRunLogEntry(entry, now, () => this.host.random()));
  }

  appendRunLogs(fresh: readonly NewEntry[]): Promise<boolean> {
    if (fresh.length === 0) return Promise.resolve(true);
    return this.store.update((state) => ({ ...state, strategyRunLogs: mergeRunLogs(state.strategyRunLogs, this.entries(fresh)) }));
  }

  // An outcome of a due group, with the run-log entries and audit event it brings.
  record(input: OutcomeInput, level: AuditLevel = "warn"): Promise<boolean> {
    return this.store.update((state) => this.withOutcome(state, input, level));
  }

  withOutcome(state: LocalState, input: OutcomeInput, level: AuditLevel = "warn"): LocalState {
    const recorded = recordAutomaticRunOutcome(state.automaticRunOutcomes, input, this.now(), level);
    let auditEvents = state.auditEvents;
    if (recorded.audit) auditEvents = addAuditEvent(auditEvents, { ...auditEvent(this.clock, recorded.audit.message, recorded.audit.level, recorded.audit.text) });
    return {
      ...state,
      automaticRunOutcomes: recorded.outcomes,
      strategyRunLogs: mergeRunLogs(state.strategyRunLogs, this.entries(recorded.runLogs)),
      auditEvents,
    };
  }
}
