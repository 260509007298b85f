// The broker connections: connecting and disconnecting either broker, forgetting the Longbridge
// authorization, the automatic IB connection, and the watch on a managed gateway that reports a
// ready read-only session (every 15 s while an automatic connection could happen).
import type { BrokerType } from "../domain/broker";
import type { ConnectionFailure } from "../i18n/connection";
import { brokerLabel } from "../domain/scheduler/tick";
import { keyed } from "../i18n/stored_text";
import type { VerifiedSignal } from "../domain/signals";
import { forgetBrokerAccount } from "../state/operations";
import type { AccountSnapshot } from "../types/core";
import type { AutomationContext } from "./context";
import { errorMessage } from "./executor";

export const MANAGED_GATEWAY_POLL_MS = 15_000;

const BROKERS: readonly BrokerType[] = ["ibkr", "longbridge"];

// What the managed-gateway panel tells the page it did.
export type ManagedGatewayChange = "started" | "stopped";

export interface ConnectionsView {
  connected: Record<BrokerType, boolean>;
  // A connect or disconnect runs.
  busy: boolean;
  longbridgeAuthorized: boolean;
  gatewayStoppedByUser: boolean;
  // Why each broker's last connection failed, until it connects or is disconnected.
  connectionFailures: Partial<Record<BrokerType, ConnectionFailure>>;
}

// What the connections read and change of the other units, handed in by the composition.
export interface ConnectionsInputs {
  // The adopted signals, whose target symbols a connect asks quotes for; another account's
  // connection drops them.
  adoptedSignals(): Readonly<Record<string, VerifiedSignal>>;
  forgetAdoptedSignals(): void;
  // The account poll: a connect stops it and hands it the snapshot it read, or drops the old one.
  stopPolling(): void;
  applySnapshot(snapshot: AccountSnapshot, attempt: number): void;
  keepSnapshot(snapshot: AccountSnapshot): void;
  dropSnapshot(broker: BrokerType): void;
  // A connection that ends takes its broker's snapshot with it.
  forgetAccount(broker: BrokerType): void;
  // Signing out drops a prepared run.
  dropPrepared(): void;
}

export class Connections {
  private connected: Record<BrokerType, boolean> = { ibkr: false, longbridge: false };
  busy = false;
  private longbridgeAuthorized = false;
  private gatewayStoppedByUser = false;
  private failures: ConnectionsView["connectionFailures"] = {};
  // The user, host, port, client id and account IBKR was last connected to automatically.
  private autoConnectKey = "";
  private gatewayTimer: unknown = null;

  constructor(
    private readonly ctx: AutomationContext,
    private readonly inputs: ConnectionsInputs,
  ) {}

  get view(): ConnectionsView {
    return {
      connected: { ...this.connected },
      busy: this.busy,
      longbridgeAuthorized: this.longbridgeAuthorized,
      gatewayStoppedByUser: this.gatewayStoppedByUser,
      connectionFailures: this.failures,
    };
  }

  isConnected(broker: BrokerType): boolean {
    return this.connected[broker];
  }

  // Called on every change: connects IBKR automatically and watches a managed gateway while
  // that could happen.
  update(signedIn: boolean): void {
    if (!signedIn) this.autoConnectKey = "";
    this.autoConnect();
    this.watchManagedGateway();
  }

  stop(): void {
    this.stopGatewayPolling();
  }

  // The managed-gateway panel started or stopped the gateway. Stopped: IBKR is disconnected and
  // not connected again automatically until the user connects or the panel starts it.
  managedGatewayChanged(change: ManagedGatewayChange): void {
    this.gatewayStoppedByUser = change === "stopped";
    if (change === "stopped") {
      void this.ctx.port("ibkr").disconnect().catch(() => {});
      this.dropConnection("ibkr");
    }
  }

  private canConnectIbkrAutomatically(): boolean {
    const session = this.ctx.store.session.state;
    return session.signedIn && !!session.bootstrap && this.ctx.state.brokerType === "ibkr" && !this.connected.ibkr && !this.busy;
  }

  private autoConnect(): void {
    if (!this.canConnectIbkrAutomatically() || this.gatewayStoppedByUser) return;
    const c = this.ctx.state.ibkrConnection;
    const key = [this.ctx.store.session.state.bootstrap!.userId, c.host, c.port, c.clientId, c.account].join("|");
    if (key === this.autoConnectKey) return;
    this.autoConnectKey = key;
    void this.connectBroker("ibkr");
  }

  private watchManagedGateway(): void {
    const wanted = this.canConnectIbkrAutomatically() && !this.gatewayStoppedByUser;
    if (!wanted) return this.stopGatewayPolling();
    if (this.gatewayTimer !== null) return;
    this.gatewayTimer = this.ctx.host.setInterval(() => void this.checkManagedGateway(), MANAGED_GATEWAY_POLL_MS);
  }

  private stopGatewayPolling(): void {
    if (this.gatewayTimer !== null) this.ctx.host.clearInterval(this.gatewayTimer);
    this.gatewayTimer = null;
  }

  private async checkManagedGateway(): Promise<void> {
    if (!this.canConnectIbkrAutomatically() || this.gatewayStoppedByUser) return;
    let view;
    try {
      view = await this.ctx.host.call("managed_gateway_status");
    } catch {
      return;
    }
    if (!view?.config?.desiredRunning || !view.status?.apiSessionReady || !view.status?.readonlyVerified) return;
    if (!this.canConnectIbkrAutomatically() || this.gatewayStoppedByUser) return;
    await this.connectBroker("ibkr");
  }

  // The connection toggle of a broker; the broker is made the active one first.
  async toggleBrokerConnection(broker: BrokerType): Promise<void> {
    if (this.ctx.state.brokerType !== broker) await this.ctx.store.update((s) => ({ ...s, brokerType: broker }));
    await this.connectOrDisconnectBroker(broker);
  }

  async connectOrDisconnectBroker(broker: BrokerType): Promise<void> {
    if (this.busy) return;
    if (this.connected[broker]) await this.disconnectBroker(broker);
    else await this.connectBroker(broker);
  }

  async connectBroker(broker: BrokerType): Promise<void> {
    const { ctx, inputs } = this;
    if (this.busy) return;
    if (broker === "ibkr") this.gatewayStoppedByUser = false;
    this.busy = true;
    inputs.stopPolling();
    ctx.changed();
    try {
      const symbols = [...new Set(Object.values(inputs.adoptedSignals()).flatMap((s) => s.targetPositions.map((t) => t.symbol)))];
      const result = await ctx.port(broker).connect(ctx.settings(), symbols);
      this.connected[broker] = result.connected;
      this.noteFailure(broker, result.failure ? { step: result.failure.step, message: result.failure.error } : undefined);
      if (result.connected && broker === "longbridge") this.longbridgeAuthorized = true;
      if (result.snapshot) {
        const hash = result.snapshot.localAccountHash;
        const stored = ctx.state.accountHashByBroker[broker];
        await ctx.store.update((state) => {
          const next = { ...state, accountHashByBroker: { ...state.accountHashByBroker, [broker]: hash } };
          if (stored === undefined || stored === hash) return next;
          return forgetBrokerAccount(next, broker);
        });
        // Another account starts from a baseline: what was adopted for the old one is dropped.
        if (stored !== undefined && stored !== hash && broker === ctx.state.brokerType) inputs.forgetAdoptedSignals();
        if (broker === ctx.state.brokerType) inputs.applySnapshot(result.snapshot, 1);
        else inputs.keepSnapshot(result.snapshot);
      } else {
        inputs.dropSnapshot(broker);
      }
      // A connection made is the page's own sentence; a failure is the core's text, as it came.
      if (result.connected && result.snapshot) await ctx.auditText(keyed.run(broker === "longbridge" ? "connectedTrading" : "connectedTo", result.snapshot.accountAlias), "info");
      else await ctx.audit(result.message, result.connected ? "info" : "warn");
    } finally {
      this.busy = false;
      ctx.changed();
    }
  }

  // A new object when it changes, so the views see the change.
  private noteFailure(broker: BrokerType, failure: ConnectionFailure | undefined): void {
    if (failure === undefined && this.failures[broker] === undefined) return;
    const next = { ...this.failures };
    if (failure) next[broker] = failure;
    else delete next[broker];
    this.failures = next;
  }

  async disconnectBroker(broker: BrokerType): Promise<void> {
    if (broker === "ibkr") this.gatewayStoppedByUser = true;
    this.noteFailure(broker, undefined);
    await this.ctx.port(broker).disconnect().catch(() => {});
    this.dropConnection(broker);
    await this.ctx.auditText(keyed.run("disconnected", broker.toUpperCase()), "warn");
    this.ctx.changed();
  }

  async forgetLongbridgeAuthorization(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    this.ctx.changed();
    try {
      await this.ctx.port("longbridge").forgetAuthorization?.().catch(() => {});
      this.dropConnection("longbridge");
      this.noteFailure("longbridge", undefined);
      this.longbridgeAuthorized = false;
      await this.ctx.auditText(keyed.run("longbridgeAuthorizationEnded"), "warn");
    } finally {
      this.busy = false;
      this.ctx.changed();
    }
  }

  // Signing out ends both connections; their failures do not stop it.
  async disconnectAll(): Promise<void> {
    for (const broker of BROKERS) {
      await this.ctx.port(broker).disconnect().catch(() => {});
      this.dropConnection(broker);
    }
    this.inputs.dropPrepared();
    this.ctx.changed();
  }

  dropConnection(broker: BrokerType): void {
    this.connected[broker] = false;
    this.inputs.forgetAccount(broker);
  }

  async handleBrokerReadFailure(error: unknown, broker: BrokerType = this.ctx.state.brokerType): Promise<void> {
    if (broker === "ibkr") await this.ctx.port("ibkr").disconnect().catch(() => {});
    this.dropConnection(broker);
    await this.ctx.auditText(keyed.run("readFailed", brokerLabel(broker), errorMessage(error)), "warn");
    this.ctx.changed();
  }
}
