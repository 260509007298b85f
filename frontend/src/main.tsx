// The local screens' styles stay in the page's one stylesheet, first, where they always stood;
// only the screens' module loads later.
import "./views/local_views.css";
import { render } from "preact";
import { App, loadLocalScreens, sessionRestored } from "./app";
import { currentPlatform } from "./desktop/platform";
import "./styles.css";
import "./ui/ui.css";

// Before the first style resolution: the interface font depends on it.
document.documentElement.dataset.platform = currentPlatform();
// A core that does not answer in time still gets a window; it then shows that it is waiting.
const SESSION_WAIT_MS = 1_000;
const root = document.getElementById("root");
if (root) void Promise.race([sessionRestored, new Promise((resolve) => setTimeout(resolve, SESSION_WAIT_MS))]).then(() => render(<App />, root));

// Start-up is measured to the first frame that shows the workspace (read by the desktop measurement).
function markFirstWorkspacePaint(): void {
  if (!document.querySelector('[data-view="workspace"]')) {
    requestAnimationFrame(markFirstWorkspacePaint);
    return;
  }
  requestAnimationFrame(() =>
    setTimeout(() => {
      performance.mark("vrl-first-workspace-paint");
      // Drawn: the other screens load now, so that opening one waits for nothing.
      loadLocalScreens().catch(() => {});
    }, 0),
  );
}
requestAnimationFrame(markFirstWorkspacePaint);
