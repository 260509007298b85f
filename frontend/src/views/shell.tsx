// The application frame: the sidebar, the top bar and the sign-out dialog around one view.
import type { ComponentChildren } from "preact";
import brandMark from "../assets/ventorel-mark.png";
import type { BrokerType } from "../domain/broker";
import { appText, LANGUAGES, shellText, type Locale } from "../i18n";
import { currentPlatform, type Platform } from "../desktop/platform";
import type { Theme } from "../state/local_state";
import { Button, Dialog, Icon, Segmented, StatusDot, type IconName } from "../ui";
import "./shell.css";

export type ViewKey = "workspace" | "catalog" | "simulation" | "brokers" | "risk" | "audit";

export interface ShellAccount {
  signedIn: boolean;
  email: string | null;
  // A session exists but its user is not loaded yet.
  sessionWithoutUser: boolean;
  busy: boolean;
  status: string | null;
  reopenUrl: string | null;
  // While a browser sign-in waits: the code to compare with the browser's page.
  deviceCode?: string | null;
  // The last sign-in or reload got no answer from the service.
  unreachable?: boolean;
}

export interface ShellProps {
  locale: Locale;
  theme: Theme;
  view: ViewKey;
  broker: BrokerType;
  connected: Record<BrokerType, boolean>;
  collapsed: boolean;
  staging: boolean;
  account: ShellAccount;
  signOutOpen: boolean;
  // The system the app runs on; read from the web view when not given.
  platform?: Platform;
  onView: (view: ViewKey) => void;
  onBroker: (broker: BrokerType) => void;
  onTheme: (theme: Theme) => void;
  onLocale: (locale: Locale) => void;
  onCollapse: (collapsed: boolean) => void;
  onSignIn: () => void;
  onReconnectSession: () => void;
  onReopenAuthorization: () => void;
  onSignOutOpen: (open: boolean) => void;
  onSignOutConfirm: () => void;
  children?: ComponentChildren;
}

const NAV: ReadonlyArray<{ key: ViewKey; icon: IconName }> = [
  { key: "workspace", icon: "workspace" },
  { key: "catalog", icon: "catalog" },
  { key: "simulation", icon: "simulation" },
  { key: "brokers", icon: "broker" },
  { key: "risk", icon: "risk" },
];

function navLabel(key: ViewKey, locale: Locale): string {
  const a = appText[locale];
  const s = shellText[locale];
  switch (key) {
    case "workspace":
    case "catalog":
    case "simulation":
    case "risk":
      return a.nav[key];
    case "brokers":
      return s.navBrokers;
    case "audit":
      return s.support;
  }
}

export function Shell(props: ShellProps) {
  const { locale, account } = props;
  const a = appText[locale];
  const s = shellText[locale];
  const platform = props.platform ?? currentPlatform();
  const userLine = account.signedIn ? (account.email ?? a.status.signedIn) : (account.status ?? (account.busy ? a.status.waiting : a.status.notSignedIn));
  const accountButton = account.busy
    ? { label: a.status.waiting, run: () => {}, kind: "waiting" }
    : account.signedIn
      ? { label: a.status.signOut, run: () => props.onSignOutOpen(true), kind: "sign-out" }
      : account.sessionWithoutUser
        ? { label: account.unreachable ? s.signIn.tryAgain : s.reconnect, run: () => props.onReconnectSession(), kind: "reconnect" }
        : { label: account.unreachable ? s.signIn.tryAgain : a.status.signIn, run: () => props.onSignIn(), kind: "sign-in" };
  return (
    <div class={`app ${props.collapsed ? "is-collapsed" : ""}`}>
      <aside class="sidebar">
        <div class="brand">
          <img class="brand-mark" src={brandMark} alt="" width={28} height={28} />
          {!props.collapsed && (
            <span class="brand-text">
              <span class="brand-name">Ventorel</span>
              <span class="brand-subtitle">{a.brandSubtitle}</span>
            </span>
          )}
          <button
            type="button"
            class="icon-btn sidebar-toggle"
            title={props.collapsed ? s.expandSidebar : s.collapseSidebar}
            aria-label={props.collapsed ? s.expandSidebar : s.collapseSidebar}
            onClick={() => props.onCollapse(!props.collapsed)}
          >
            <Icon name="sidebar" />
          </button>
        </div>
        <nav class="nav" aria-label={a.navAria}>
          {NAV.map((item) => (
            <button
              key={item.key}
              type="button"
              class={`nav-item ${props.view === item.key ? "nav-item-active" : ""}`}
              aria-current={props.view === item.key ? "page" : undefined}
              title={navLabel(item.key, locale)}
              onClick={() => props.onView(item.key)}
              data-nav={item.key}
            >
              <Icon name={item.icon} />
              {!props.collapsed && <span class="nav-label">{navLabel(item.key, locale)}</span>}
            </button>
          ))}
        </nav>
        {!props.collapsed && (
          <section class="context-block">
            <span class="context-caption">{s.activeBroker}</span>
            <strong class="context-broker">{props.broker === "ibkr" ? "Interactive Brokers" : "Longbridge"}</strong>
            <StatusDot tone={props.connected[props.broker] ? "good" : "idle"}>
              {props.connected[props.broker] ? a.status.brokerConnected : a.status.brokerDisconnected}
            </StatusDot>
          </section>
        )}
        <footer class="sidebar-footer">
          <button type="button" class={`nav-item ${props.view === "audit" ? "nav-item-active" : ""}`} title={s.support} onClick={() => props.onView("audit")} data-nav="audit">
            <Icon name="support" />
            {!props.collapsed && <span class="nav-label">{s.support}</span>}
          </button>
          {!props.collapsed && (
            <div class="account-block">
              <span class="user-line session-line" data-session={account.signedIn ? "signed-in" : account.busy ? "signing-in" : "none"}>
                <Icon name="user" size={14} />
                <span class={account.signedIn ? "user-text" : "user-text user-text-wrap"}>{userLine}</span>
              </span>
              {account.deviceCode && (
                <span class="device-code-line">
                  <span class="device-code-label">{s.deviceCodeLabel}</span>
                  <code class="device-code" data-whole>
                    {account.deviceCode}
                  </code>
                </span>
              )}
              <span class="api-line">{props.staging ? a.status.stagingApi : a.status.remoteApi}</span>
              {account.reopenUrl && (
                <button type="button" class="link-note" onClick={() => props.onReopenAuthorization()}>
                  {s.reopenAuthorization}
                </button>
              )}
            </div>
          )}
          <Button small kind={account.signedIn ? "ghost" : "primary"} disabled={account.busy} onClick={() => accountButton.run()} class={`account-button ${accountButton.kind}`} data-action="account">
            {props.collapsed ? <Icon name="user" /> : accountButton.label}
          </Button>
        </footer>
      </aside>
      <main class="main">
        <header class="topbar">
          <div class="topbar-title">
            <span class="eyebrow" data-platform={platform}>
              {props.view === "simulation" ? s.independentOfBroker : a.topbar.eyebrow(s.platform[platform])}
            </span>
            <h1 class="page-title">{s.pageTitle[props.view]}</h1>
          </div>
          <div class="topbar-tools">
            {props.view !== "simulation" && (
              <Segmented<BrokerType>
                class="broker-tabs"
                label={s.activeBroker}
                value={props.broker}
                onChange={props.onBroker}
                options={(["ibkr", "longbridge"] as const).map((b) => ({
                  value: b,
                  label: (
                    <>
                      <span class={`dot ${props.connected[b] ? "dot-good" : ""}`} />
                      <span>{b === "ibkr" ? "IBKR" : "Longbridge"}</span>
                      <span class="tab-state">{props.connected[b] ? a.status.connected : a.status.disconnected}</span>
                    </>
                  ),
                }))}
              />
            )}
            <Segmented<Theme>
              label={a.theme.label}
              value={props.theme}
              onChange={props.onTheme}
              options={[
                { value: "dark", label: <Icon name="moon" />, title: a.theme.dark },
                { value: "light", label: <Icon name="sun" />, title: a.theme.light },
              ]}
            />
            <Segmented<Locale>
              label={a.language}
              value={locale}
              onChange={props.onLocale}
              options={LANGUAGES.map((l) => ({ value: l.locale, label: l.shortLabel, title: l.label }))}
            />
          </div>
        </header>
        {account.deviceCode && (
          <div class="signin-banner" role="status" data-part="device-code">
            <div>
              <strong>{s.deviceCodeTitle}</strong>
              <p>{s.deviceCodeDetail}</p>
            </div>
            <code class="device-code device-code-large" data-whole>
              {account.deviceCode}
            </code>
            {account.reopenUrl && (
              <Button small onClick={() => props.onReopenAuthorization()}>
                {s.reopenAuthorization}
              </Button>
            )}
          </div>
        )}
        <div class="view">{props.children}</div>
      </main>
      {props.signOutOpen && account.signedIn && (
        <Dialog
          name="sign-out"
          title={a.status.signOutTitle}
          subtitle={account.email ?? ""}
          busy={account.busy}
          onClose={() => props.onSignOutOpen(false)}
          footer={
            <>
              <Button onClick={() => props.onSignOutOpen(false)} disabled={account.busy} data-autofocus>
                {a.status.cancelSignOut}
              </Button>
              <Button kind="danger" onClick={() => props.onSignOutConfirm()} disabled={account.busy} data-action="confirm-sign-out">
                {account.busy ? a.status.waiting : a.status.confirmSignOut}
              </Button>
            </>
          }
        >
          <p>{a.status.signOutDetail(account.email ?? "")}</p>
          <p class="muted">{a.status.signOutLocalData}</p>
        </Dialog>
      )}
    </div>
  );
}

// Shown when rendering fails: the workspace's data stays where it was.
export function RenderFailure() {
  const s = shellText["zh-CN"];
  return (
    <div class="render-failure" role="alert">
      <img class="brand-mark" src={brandMark} alt="" width={40} height={40} />
      <h1>Ventorel Desktop</h1>
      <h2>{s.renderFailedTitle}</h2>
      <p>{s.renderFailedDetail}</p>
      <Button kind="primary" onClick={() => window.location.reload()}>
        {s.renderFailedReload}
      </Button>
      <p class="muted">{s.renderFailedEnglish}</p>
    </div>
  );
}

export function ComingView(props: { locale: Locale; view: ViewKey }) {
  return (
    <section class="coming" data-view={props.view}>
      <p class="muted">{shellText[props.locale].viewComing}</p>
    </section>
  );
}
