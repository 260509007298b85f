// Broker settings: the Interactive Brokers card with the managed-gateway panel and the connection
// fields, and the Longbridge card. Connections themselves are the actions' business.
import { useEffect, useState } from "preact/hooks";
import type { BrokerType } from "../domain/broker";
import { brokerSettingsText, type Locale } from "../i18n";
import { catalogWords, portfolioApplyText } from "../i18n/local_views";
import type { IbkrConnection } from "../state/local_state";
import { brokerLabel } from "../domain/scheduler/tick";
import { connectionFailureText } from "../i18n/connection";
import { Button, Field, Notice, StatusDot} from "../ui";
import type { ConnectionFailure } from "../i18n/connection";
import { committedValue, type ConnectionField } from "./broker_settings_model";
import { ManagedGatewayPanel } from "./gateway_panel";
import type { PanelEffects } from "./gateway_panel_model";
import "./local_views.css";

export interface AccountSummary {
  accountAlias: string;
  accountEnvironment: string;
  accountType: string;
  currency: string;
}

export interface BrokerSettingsProps {
  locale: Locale;
  activeBroker: BrokerType;
  ibkrSnapshot: AccountSummary | null;
  longbridgeSnapshot: AccountSummary | null;
  ibkrConnected: boolean;
  longbridgeConnected: boolean;
  brokerBusy: boolean;
  connection: IbkrConnection;
  longbridgeAuthorized: boolean;
  // Why each broker's last connection failed, while it stays disconnected.
  connectionFailures?: Partial<Record<BrokerType, ConnectionFailure>>;
  pendingApplication: { broker: string; count: number } | null;
  buildChannel: string;
  // Present only inside the desktop shell.
  gateway: PanelEffects | null;
  selectBroker(broker: BrokerType): void;
  toggleBrokerConnection(): void;
  toggleLongbridgeConnection(): void;
  forgetLongbridgeAuthorization(): void;
  updateIbkrConnection(field: ConnectionField, value: string | number): void;
}

function EnvironmentBadge(props: { environment: string; locale: Locale }) {
  const words = catalogWords[props.locale].environment;
  if (props.environment !== "paper" && props.environment !== "live") return null;
  return <span class={`badge badge-${props.environment}`}>{words[props.environment]}</span>;
}

function Account(props: { snapshot: AccountSummary; locale: Locale; status: string }) {
  const t = brokerSettingsText[props.locale];
  return (
    <div class="account-summary" data-account="snapshot">
      <span class="account-label">{t.accountSnapshot}</span>
      <span class="account-status">{props.status}</span>
      <strong class="account-alias">{props.snapshot.accountAlias}</strong>
      <EnvironmentBadge environment={props.snapshot.accountEnvironment} locale={props.locale} />
      <span class="account-type">{`${props.snapshot.accountType} · ${props.snapshot.currency}`}</span>
    </div>
  );
}

function CardHead(props: { logo: string; title: string; detail: string; connected: boolean; locale: Locale }) {
  const t = brokerSettingsText[props.locale];
  return (
    <header class="broker-card-head">
      <span class="broker-logo">{props.logo}</span>
      <div>
        <h2 class="broker-title">{props.title}</h2>
        <p class="broker-detail">{props.detail}</p>
      </div>
      <StatusDot tone={props.connected ? "good" : "idle"}>{props.connected ? t.connected : t.disconnected}</StatusDot>
    </header>
  );
}

function CardAccount(props: { snapshot: AccountSummary | null; locale: Locale; status: string; empty: string; broker: BrokerType; failure?: ConnectionFailure }) {
  if (props.snapshot) return <Account snapshot={props.snapshot} locale={props.locale} status={props.status} />;
  const failure = props.failure ? connectionFailureText(brokerLabel(props.broker), props.failure, props.locale) : null;
  return (
    <>
      <p class="empty-note">{props.empty}</p>
      {failure && (
        <Notice kind="bad" title={failure.title} name="connection-failed">
          <p lang="en">{failure.detail}</p>
        </Notice>
      )}
    </>
  );
}

// A field that commits on blur or Enter; what it shows follows the stored value otherwise.
function ConnectionInput(props: {
  field: ConnectionField;
  connection: IbkrConnection;
  numeric?: boolean;
  placeholder?: string;
  onCommit: (field: ConnectionField, value: string | number) => void;
}) {
  const stored = String(props.connection[props.field]);
  const [text, setText] = useState(stored);
  useEffect(() => setText(stored), [stored]);
  const commit = () => {
    const next = committedValue(props.connection, props.field, text);
    setText(String(next));
    if (next !== props.connection[props.field]) props.onCommit(props.field, next);
  };
  return (
    <input class="input"
      name={props.field}
      type={props.numeric ? "number" : "text"}
      min={props.numeric ? 1 : undefined}
      inputMode={props.numeric ? "numeric" : undefined}
      value={text}
      placeholder={props.placeholder}
      onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === "Enter") commit();
      }}
    />
  );
}

export function BrokerSettingsView(props: BrokerSettingsProps) {
  const t = brokerSettingsText[props.locale];
  const apply = portfolioApplyText[props.locale];
  const ibkrActive = props.activeBroker === "ibkr";
  const [advancedOpen, setAdvancedOpen] = useState(ibkrActive);
  useEffect(() => {
    if (ibkrActive) setAdvancedOpen(true);
  }, [ibkrActive]);
  const ibkrButton = props.brokerBusy ? t.connecting : props.ibkrConnected ? t.disconnect : t.connect;
  const longbridgeButton = props.brokerBusy ? t.connecting : props.longbridgeConnected ? t.disconnect : t.longbridgeConnect;
  const cardClass = (broker: BrokerType, connected: boolean) =>
    ["broker-card", props.activeBroker === broker ? "broker-card-primary" : "", connected ? "broker-card-connected" : ""].filter(Boolean).join(" ");

  return (
    <div class="local-view broker-settings" data-view="brokers">
      <header class="view-heading">
        <span class="eyebrow">{t.eyebrow}</span>
        <h1 class="view-title">{t.title}</h1>
        <p class="view-subtitle">{t.subtitle}</p>
      </header>
      {props.pendingApplication && (
        <Notice kind="info" title={apply.pendingTitle} name="pending-portfolio">
          <p>{apply.pendingDetail(props.pendingApplication.broker, props.pendingApplication.count)}</p>
        </Notice>
      )}
      <div class="broker-cards">
        <section class={cardClass("ibkr", props.ibkrConnected)} data-broker="ibkr">
          <CardHead logo="IB" title={t.ibkrTitle} detail={t.ibkrDetail} connected={props.ibkrConnected} locale={props.locale} />
          <CardAccount snapshot={props.ibkrSnapshot} locale={props.locale} status={t.connected} empty={t.noSnapshot} broker="ibkr" failure={props.connectionFailures?.ibkr} />
          {props.gateway && <ManagedGatewayPanel locale={props.locale} buildChannel={props.buildChannel} effects={props.gateway} />}
          <details class="advanced" open={advancedOpen} onToggle={(e) => setAdvancedOpen((e.currentTarget as HTMLDetailsElement).open)}>
            <summary>
              <span>{t.advancedSettings}</span>
              <span class="advanced-sub">{t.gatewaySettings}</span>
            </summary>
            <div class="connection-fields">
              <Field label={t.account} hint={t.accountHint}>
                <ConnectionInput field="account" connection={props.connection} placeholder="DU1234567" onCommit={props.updateIbkrConnection} />
              </Field>
              <Field label={t.host}>
                <ConnectionInput field="host" connection={props.connection} onCommit={props.updateIbkrConnection} />
              </Field>
              <Field label={t.port}>
                <ConnectionInput field="port" numeric connection={props.connection} onCommit={props.updateIbkrConnection} />
              </Field>
              <Field label={t.clientId}>
                <ConnectionInput field="clientId" numeric connection={props.connection} onCommit={props.updateIbkrConnection} />
              </Field>
            </div>
          </details>
          <div class="broker-actions">
            <Button kind={props.ibkrConnected ? "secondary" : "primary"} data-name="ibkrConnect" disabled={props.brokerBusy} onClick={props.toggleBrokerConnection}>
              {ibkrButton}
            </Button>
          </div>
        </section>

        <section class={cardClass("longbridge", props.longbridgeConnected)} data-broker="longbridge">
          <CardHead logo="LB" title={t.longbridgeTitle} detail={t.longbridgeDetail} connected={props.longbridgeConnected} locale={props.locale} />
          <CardAccount snapshot={props.longbridgeSnapshot} locale={props.locale} status={t.tradingEnabled} empty={t.longbridgeNoSnapshot} broker="longbridge" failure={props.connectionFailures?.longbridge} />
          {props.longbridgeConnected && (
            <ul class="capabilities">
              <li>{t.capabilityAccount}</li>
              <li>{t.capabilityOrders}</li>
              <li>{t.capabilityExecution}</li>
            </ul>
          )}
          <div class="broker-actions">
            {props.longbridgeAuthorized && (
              <Button kind="ghost" data-name="longbridgeForget" disabled={props.brokerBusy} onClick={props.forgetLongbridgeAuthorization}>
                {t.forgetAuthorization}
              </Button>
            )}
            <Button kind={props.longbridgeConnected ? "secondary" : "primary"} data-name="longbridgeConnect" disabled={props.brokerBusy} onClick={props.toggleLongbridgeConnection}>
              {longbridgeButton}
            </Button>
          </div>
        </section>
      </div>
    </div>
  );
}
