// The page's frame: the sidebar with the brand and the main area. The views come later; for now
// the main area shows whether a desktop session was restored from the core.
import { useEffect, useState } from "preact/hooks";
import { errorText, isDesktop, notify } from "./api/bridge";
import { call } from "./api/commands";
import brandMark from "./assets/ventorel-mark.png";
import { SERVICE_ORIGIN } from "./config";
import { desktopNotifier } from "./desktop/notify";
import { RunLogNotifier } from "./desktop/run_log_notifications";

const showNotification = desktopNotifier({ inShell: isDesktop, notify });
const runLogNotifier = new RunLogNotifier(showNotification);
// The browser test drives the path a run-log notification takes; only the test build has it.
if (import.meta.env.MODE === "test") {
  (window as { __VRL_TEST_NOTIFY__?: typeof showNotification }).__VRL_TEST_NOTIFY__ = showNotification;
}

type SessionState = { kind: "loading" } | { kind: "none" } | { kind: "stored" } | { kind: "error"; text: string };

function useDesktopSession(): SessionState {
  const [state, setState] = useState<SessionState>({ kind: "loading" });
  useEffect(() => {
    let live = true;
    call("load_desktop_session").then(
      (stored) => live && setState(stored === null ? { kind: "none" } : { kind: "stored" }),
      (error) => live && setState({ kind: "error", text: errorText(error) }),
    );
    return () => {
      live = false;
    };
  }, []);
  return state;
}

function sessionText(state: SessionState): string {
  switch (state.kind) {
    case "loading":
      return "Restoring the desktop session…";
    case "none":
      return "Not signed in";
    case "stored":
      return "Desktop session restored";
    case "error":
      return `The desktop session could not be read: ${state.text}`;
  }
}

export function App() {
  const session = useDesktopSession();
  // The run logs arrive with the local state; until it is restored there are none.
  useEffect(() => {
    void runLogNotifier.observe([], "en");
  }, []);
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
          <p class="session-line" data-session={session.kind}>
            {sessionText(session)}
          </p>
        </section>
      </main>
    </div>
  );
}
