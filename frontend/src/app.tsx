// The page's frame and router: the shell around one view, wired to the page store.
import { Component, type ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useMemo, useState } from "preact/hooks";
import { useMinuteNow } from "./ui/shown";
import { isDesktop, notify } from "./api/bridge";
import { call } from "./api/commands";
import { CHANNEL } from "./api/service";
import { followsMinute, liveBrokerFacts, workspaceActions, workspaceModel } from "./views/workspace/live";
import { desktopNotifier } from "./desktop/notify";
import { RunLogNotifier } from "./desktop/run_log_notifications";
import { newYorkWallTime } from "./domain/scheduler/calendar";
import { SIDEBAR_KEY, systemClock } from "./state/local_state";
import { CatalogCache } from "./state/catalog";
import { statusLine } from "./state/session";
import { PageStore } from "./state/store";
import { useAutomationView, useLocalState, useSession } from "./ui/store_hooks";
import { startAutomation, type Automation } from "./automation";
import { QuitDialog } from "./views/quit_dialog";
import type { GatewayCommands } from "./views/gateway_panel_model";
import type { LocalScreenProps } from "./views/local_screens";
import { applyPendingPortfolio, pendingPortfolio } from "./views/pending_portfolio";
import { RenderFailure, Shell, type ViewKey } from "./views/shell";
import { Workspace } from "./views/workspace/workspace";
import { heldRunLines } from "./views/workspace/health";

const showNotification = desktopNotifier({ inShell: isDesktop, notify });
const runLogNotifier = new RunLogNotifier(showNotification);
// The browser test drives the path a run-log notification takes; only the test build has it.
if (import.meta.env.MODE === "test") {
  (window as { __VRL_TEST_NOTIFY__?: typeof showNotification }).__VRL_TEST_NOTIFY__ = showNotification;
}

// Signing out ends both broker connections (the automation is made just below).
const store = new PageStore({ disconnectBrokers: () => automation.disconnectAll(), dropCaches: () => catalog.resetResearch() });
// The first frame waits for the core's answer on the stored session (a local file), so that it
// shows the session as it is and is not drawn a second time when the answer comes. It is asked
// first; the answer comes after everything below has subscribed.
void store.session.restore();
export const sessionRestored = store.session.whenRestored();
const catalog = new CatalogCache(store);
// The public catalog is read once at start-up.
void catalog.loadCatalog();
const automation: Automation = startAutomation(store, (strategyId, force) => void catalog.loadResearch(strategyId, force));
// The first frame reads the New York clock, whose first formatter is dear to make (the engine's
// time-zone data): it is made while the core answers.
newYorkWallTime(Date.now());
// New run-log entries become desktop notifications, shown or hidden: the store is watched, not
// the view.
let observedLogs: unknown = null;
const observeRunLogs = () => {
  const { strategyRunLogs, locale } = store.state;
  if (strategyRunLogs === observedLogs) return;
  observedLogs = strategyRunLogs;
  void runLogNotifier.observe(strategyRunLogs, locale);
};
store.subscribe(observeRunLogs);
observeRunLogs();
// A mix chosen in the simulation waits for its broker's account, then is applied once, also
// while the window is closed to the menu bar.
const NO_BROKER_ACTIONS = { toggle: () => {}, forgetLongbridgeAuthorization: () => {} };
// Without a waiting mix (nearly always) a change of the account costs nothing here.
const applyPending = () => {
  if (pendingPortfolio() === null) return;
  applyPendingPortfolio(store, liveBrokerFacts(automation.shownView, NO_BROKER_ACTIONS), Object.fromEntries(store.session.state.strategies.map((s) => [s.id, s.name])));
};
automation.subscribe(applyPending);
store.session.subscribe(applyPending);
// The browser tests drive the store and the orchestrator the way the views will.
if (import.meta.env.MODE === "test") {
  (window as { __VRL_TEST_AUTOMATION__?: unknown }).__VRL_TEST_AUTOMATION__ = { store, automation };
}

// The managed gateway's commands, for its panel in the broker settings.
const GATEWAY_COMMANDS: GatewayCommands = {
  status: () => call("managed_gateway_status"),
  save: (settings, credentials) => call("managed_gateway_save", { settings, credentials }),
  start: () => call("managed_gateway_start"),
  stop: () => call("managed_gateway_stop"),
  openDownload: () => call("open_ibkr_gateway_download"),
};

function readCollapsed(): boolean {
  try {
    return window.localStorage.getItem(SIDEBAR_KEY) === "true";
  } catch {
    return false;
  }
}

function writeCollapsed(collapsed: boolean): void {
  try {
    window.localStorage.setItem(SIDEBAR_KEY, collapsed ? "true" : "false");
  } catch {
    // The flag is a convenience; a refused write leaves the sidebar as it is for this run.
  }
}

// The local screens are not on the first view: their module loads when one is first opened, or
// once the first frame is drawn (main.tsx), whichever comes first.
type LocalScreens = typeof import("./views/local_screens");
let localScreens: LocalScreens | null = null;
let loadingScreens: Promise<LocalScreens> | null = null;

export function loadLocalScreens(): Promise<LocalScreens> {
  loadingScreens ??= import("./views/local_screens").then(
    (module) => (localScreens = module),
    (error: unknown) => {
      // Tried again at the next opening.
      loadingScreens = null;
      throw error;
    },
  );
  return loadingScreens;
}

function LocalScreen(props: LocalScreenProps) {
  const [screens, setScreens] = useState(localScreens);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (screens) return;
    let open = true;
    loadLocalScreens().then(
      (module) => open && setScreens(module),
      (error: unknown) => {
        console.error("Ventorel renderer failed", error);
        if (open) setFailed(true);
      },
    );
    return () => {
      open = false;
    };
  }, [screens]);
  if (failed) return <RenderFailure />;
  return screens ? <screens.LocalScreen {...props} /> : null;
}

class RenderGuard extends Component<{ children: ComponentChildren }, { failed: boolean }> {
  state = { failed: false };
  componentDidCatch(error: unknown) {
    console.error("Ventorel renderer failed", error);
    this.setState({ failed: true });
  }
  render() {
    return this.state.failed ? <RenderFailure /> : this.props.children;
  }
}

function Frame() {
  const state = useLocalState(store);
  const session = useSession(store);
  const [view, setView] = useState<ViewKey>("workspace");
  const [collapsed, setCollapsed] = useState(readCollapsed);
  const [signOutOpen, setSignOutOpen] = useState(false);
  const [signingOut, setSigningOut] = useState(false);
  const live = useAutomationView(automation);
  // The texts that show time tick on their own; the rest follows the minute while shown and
  // anything shown can change with it.
  const now = useMinuteNow(followsMinute(view, state, live));
  // Before the frame is drawn: the first frame is drawn once, in the user's theme and language.
  useLayoutEffect(() => {
    document.documentElement.dataset.theme = state.theme;
    document.documentElement.lang = state.locale;
  }, [state.theme, state.locale]);
  const actions = useMemo(
    () => ({
      ...workspaceActions(store, systemClock, {
        openBrokerSettings: () => setView("brokers"),
        openRiskSettings: () => setView("risk"),
      }),
      refreshSignals: () => void automation.refreshSignals(),
      refreshAccount: () => void automation.refreshAccount(),
      reconnectBroker: () => void automation.connectBroker("ibkr"),
      loadResearch: (strategyId: string) => void catalog.loadResearch(strategyId),
    }),
    [],
  );
  const model = workspaceModel(state, session, now + session.clockOffsetMs, live, now);
  const brokers = useMemo(
    () =>
      liveBrokerFacts(live, {
        toggle: (broker) => void automation.toggleBrokerConnection(broker),
        forgetLongbridgeAuthorization: () => void automation.forgetLongbridgeAuthorization(),
        gatewayChanged: (change) => automation.managedGatewayChanged(change),
      }),
    [live],
  );
  return (
    <Shell
      locale={state.locale}
      theme={state.theme}
      view={view}
      broker={state.brokerType}
      connected={model.connected}
      collapsed={collapsed}
      staging={CHANNEL === "staging"}
      account={{
        signedIn: session.signedIn,
        email: session.email,
        sessionWithoutUser: session.token !== null && !session.signedIn && !session.signingIn,
        // Until the core answers, neither a session nor its absence is claimed, and no sign-in starts.
        busy: session.signingIn || signingOut || session.restoring,
        // Written again in the language shown now: switching it mid sign-in changes the line too.
        status: statusLine(session, state.locale),
        reopenUrl: session.reopenUrl,
        deviceCode: session.deviceCode,
        unreachable: session.unreachable,
      }}
      signOutOpen={signOutOpen}
      onView={setView}
      onBroker={(broker) => void store.update((s) => (s.brokerType === broker ? s : { ...s, brokerType: broker }))}
      onTheme={(theme) => void store.update((s) => ({ ...s, theme }))}
      onLocale={(locale) => void store.update((s) => ({ ...s, locale }))}
      onCollapse={(next) => {
        setCollapsed(next);
        writeCollapsed(next);
      }}
      onSignIn={() => void store.session.signIn()}
      onReconnectSession={() => void store.session.reload()}
      onReopenAuthorization={() => void store.session.reopenAuthorizationPage()}
      onSignOutOpen={setSignOutOpen}
      onSignOutConfirm={() => {
        setSigningOut(true);
        void store.session.signOut().finally(() => {
          setSigningOut(false);
          setSignOutOpen(false);
        });
      }}
    >
      {view === "workspace" ? <Workspace model={model} actions={actions} /> : <LocalScreen view={view} store={store} catalog={catalog} gatewayCommands={isDesktop() ? GATEWAY_COMMANDS : null} navigate={setView} gates={model.gates} heldRuns={view === "risk" ? heldRunLines(model) : []} brokers={brokers} />}
    </Shell>
  );
}

export function App() {
  const state = useLocalState(store);
  return (
    <RenderGuard>
      <Frame />
      <QuitDialog automation={automation} locale={state.locale} />
    </RenderGuard>
  );
}
