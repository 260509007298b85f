#!/usr/bin/env bash
# The real executable under a private X server: the page loads in WebKitGTK and calls a native
# command (seen in the tray tooltip), the window closes to the tray, a second launch hands over,
# the quit goes through the page's confirmation, and the page's local storage survives a restart.
# A page script finds no way to post to the native side but the bridge, and a reloaded page
# still reaches it. The native side's messages reach the page with no script evaluated in it.
# A screenshot of the window is kept in build/test-artifacts/.
#
# Test hooks of the shell (built only with the tests): VRL_TEST_STATE_LOG receives one JSON line
# per change of window visibility or tray tooltip; VRL_TEST_PAGE_SCRIPT is evaluated in the page
# after each load; VRL_TEST_CONSOLE writes the page's console to standard output; SIGUSR1 presses the window's close button; SIGUSR2 chooses the quit menu item.
set -euo pipefail
app="$1"
artifacts="$2"
mkdir -p "$artifacts"
work=$(mktemp -d /tmp/vrl-gtk-e2e-XXXXXX)
xvfb_pid=""
source "$(dirname "$0")/private_display.sh"
trap end_private_run EXIT

fail() { echo "FAIL: $*" >&2; echo "--- state log" >&2; cat "$work/state.log" >&2 || true; echo "--- stderr" >&2; grep -v dbus-daemon "$work"/err* >&2 || true; exit 1; }

start_window_run
cat > "$work/page.js" <<'JS'
(async () => {
  const ipc = window.__VRL_IPC__;
  const before = localStorage.getItem("vrl.e2e.marker") || "first-run";
  localStorage.setItem("vrl.e2e.marker", "restored");
  ipc.listen("vrl://quit-confirmation-requested", () => {
    // The native side's messages reach the bridge by a call of the window's module: no script is
    // evaluated in the page for one (the stack would end in that script's global code).
    const evaluated = /^global code@/m.test(new Error().stack);
    ipc.invoke("update_background_status", { status: evaluated ? "event-evaluated" : "event-called" }).finally(() => ipc.invoke("confirm_explicit_quit", {}));
  });
  try {
    await ipc.invoke("update_background_status", { status: "e2e " + before });
  } catch (error) {
    await ipc.invoke("update_background_status", { status: "e2e-error " + error });
  }
  // A call whose JSON the strict reader refuses (a lone surrogate) is still answered.
  const refused = await ipc.invoke("update_background_status", { status: "\ud800" }).then(() => "resolved", String);
  await ipc.invoke("update_background_status", {
    status: refused.startsWith("The page's call could not be read: ") ? "refused-answered" : "refused-wrong " + refused.slice(0, 60),
  });
  // A page script finds no way to the native side but the bridge: the window's module hands its
  // post function to the bridge alone, and no script message handler is left to post to.
  const reachable = typeof window.__VRL_NATIVE_POST__ !== "undefined" || !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vrl);
  await ipc.invoke("update_background_status", { status: reachable ? "post-reachable" : "post-private" });
  // A new document in the same web process gets its own way to the native side.
  if (sessionStorage.getItem("vrl.e2e.reloaded") === "yes") {
    sessionStorage.setItem("vrl.e2e.reloaded", "done");
    await ipc.invoke("update_background_status", { status: "reloaded-answered" });
  }
  // The window never leaves the application's origin.
  if (!sessionStorage.getItem("vrl.e2e.navigated")) {
    sessionStorage.setItem("vrl.e2e.navigated", "yes");
    location.href = "https://example.invalid/";
    setTimeout(() => { location.href = "file:///etc/hostname"; }, 200);
    setTimeout(() => {
      // The page's stylesheet (when it has one) sets the body's margin to 0.
      const sheet = document.querySelector('link[rel="stylesheet"]');
      const styled = !sheet || getComputedStyle(document.body).marginTop === "0px" ? "styled" : "unstyled";
      ipc.invoke("update_background_status", { status: "still-here " + styled + " " + location.href }).then(() => {
        sessionStorage.setItem("vrl.e2e.reloaded", "yes");
        location.reload();
      });
    }, 600);
  }
})();
JS

start_app() {
  : > "$work/state.log"
  "$app" "$@" > "$work/out" 2> "$work/err$run" &
  app_pid=$!
}

# Run 1: the page calls a native command; close to the tray; a second launch; quit.
run=1
start_app
wait_for '"tooltip":"e2e first-run"'
wait_for '"tooltip":"refused-answered"'
wait_for '"tooltip":"still-here styled ventorel://localhost/index.html"'
wait_for '"tooltip":"reloaded-answered"'
grep -q '"tooltip":"post-private"' "$work/state.log" || fail "a page script can reach the native side's post function"
if grep -E "MIME|Refused to" "$work/out"; then fail "the page's own files were refused"; fi
import -window root "$artifacts/desktop-window.png" || fail "no screenshot"

kill -USR1 "$app_pid"
wait_for '"window":"hidden"'
kill -0 "$app_pid" || fail "closing the window ended the application"

"$app" --background > "$work/second.out" 2> "$work/second.err" &
second=$!
for _ in $(seq 100); do kill -0 "$second" 2>/dev/null || break; sleep 0.1; done
wait "$second" || fail "the second launch ended with $?"
tail -1 "$work/state.log" | grep -q '"window":"visible"' || fail "the second launch did not bring the window forward"

kill -USR2 "$app_pid"
for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
set +e
wait "$app_pid"
status=$?
set -e
[[ $status -eq 0 ]] || fail "the confirmed quit ended with status $status"
grep -q '"tooltip":"event-called"' "$work/state.log" || fail "the quit's event reached the page through a script evaluated in it"

# Run 2, hidden: the page's local storage is still there.
run=2
start_app --background
wait_for '"tooltip":"e2e restored"'
grep -q '"window":"hidden"' "$work/state.log" || fail "--background did not hide the window"
kill -USR2 "$app_pid"
set +e
wait "$app_pid"
status=$?
set -e
[[ $status -eq 0 ]] || fail "the second run's quit ended with status $status"
echo "PASS"
