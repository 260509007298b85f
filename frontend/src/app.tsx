// The page's frame: the sidebar with the brand and the main area. The views come later; for now
// the main area holds the desktop sign-in.
import { useEffect } from "preact/hooks";
import { isDesktop, notify } from "./api/bridge";
import brandMark from "./assets/ventorel-mark.png";
import { SERVICE_ORIGIN } from "./config";
import { appText } from "./i18n/app_text";
import { desktopNotifier } from "./desktop/notify";
import { RunLogNotifier } from "./desktop/run_log_notifications";
import { useLocalState, useSession } from "./state/hooks";
import { SESSION_TEXTS, type SessionView } from "./state/session";
import { PageStore } from "./state/store";

const showNotification = desktopNotifier({ inShell: isDesktop, notify });
const runLogNotifier = new RunLogNotifier(showNotification);
// The browser test drives the path a run-log notification takes; only the test build has it.
if (import.meta.env.MODE === "test") {
  (window as { __VRL_TEST_NOTIFY__?: typeof showNotification }).__VRL_TEST_NOTIFY__ = showNotification;
}

const store = new PageStore();
void store.session.restore();

function sessionKind(view: SessionView): string {
  if (view.signingIn) return "signing-in";
  return view.signedIn ? "signed-in" : "none";
}

function SessionPanel() {
  const view = useSession(store);
  const state = useLocalState(store);
  const en = state.locale === "en";
  const text = appText[en ? "en" : "zh-CN"].status;
  return (
    <div class="session">
      <p class="session-line" data-session={sessionKind(view)}>
        {view.signedIn ? view.email ?? "" : text.notSignedIn}
      </p>
      {view.status && <p class="session-status">{view.status}</p>}
      {view.signedIn ? (
        <button type="button" class="sign-out" onClick={() => void store.session.signOut()}>
          {text.signOut}
        </button>
      ) : (
        <button type="button" class="sign-in" disabled={view.signingIn} onClick={() => void store.session.signIn()}>
          {en ? "Sign in" : "登录"}
        </button>
      )}
      {view.reopenUrl && (
        <button type="button" class="reopen" onClick={() => void store.session.reopenAuthorizationPage()}>
          {SESSION_TEXTS.reopen[en ? "en" : "zh-CN"]}
        </button>
      )}
    </div>
  );
}

export function App() {
  const state = useLocalState(store);
  // The first look takes the stored logs as already seen; only later entries notify.
  useEffect(() => {
    void runLogNotifier.observe(state.strategyRunLogs, state.locale);
  }, [state.strategyRunLogs, state.locale]);
  return (
    <div class="app">
      <aside class="sidebar">
        <div class="brand">
          <img class="brand-mark" src={brandMark} alt="" width={32} height={32} />
          <span class="brand-name">Ventorel</span>
        </div>
        <nav class="nav">
          <span class="nav-item nav-item-active">Portfolio execution</span>
        </nav>
        <footer class="sidebar-footer">
          <span class="api-line">{new URL(SERVICE_ORIGIN).host}</span>
        </footer>
      </aside>
      <main class="main">
        <header class="topbar">
          <span class="eyebrow">Local strategy executor</span>
          <h1 class="page-title">Portfolio execution</h1>
        </header>
        <section class="placeholder">
          <SessionPanel />
        </section>
      </main>
    </div>
  );
}
