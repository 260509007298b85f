#!/usr/bin/env bash
# The page's own desktop integration in the real window under a private X server: the background
# line the page computes reaches the tray tooltip in both languages, and the tray's quit opens the
# page's quit dialog, whose "keep running" keeps the process and whose quit button ends it.
# Uses the shell's test hooks (see gtk_e2e.sh): VRL_TEST_STATE_LOG and VRL_TEST_PAGE_SCRIPT.
set -euo pipefail
app="$1"
work=$(mktemp -d /tmp/vrl-gtk-bg-XXXXXX)
xvfb_pid=""
source "$(dirname "$0")/private_display.sh"
trap end_private_run EXIT
fail() { echo "FAIL: $*" >&2; echo "--- state log" >&2; cat "$work/state.log" >&2 || true; echo "--- page" >&2; grep -v dbus-daemon "$work"/out* >&2 || true; exit 1; }

start_private_display "$work" || fail "no display came up"
use_private_home "$work"
export VRL_TEST_STATE_LOG="$work/state.log" VRL_TEST_PAGE_SCRIPT="$work/page.js" VRL_TEST_CONSOLE=1

# The page script acts as the user: on the first quit dialog it keeps running, on the second it
# quits; it reports each step in the tooltip, which the state log records.
cat > "$work/page.js" <<'JS'
(() => {
  let seen = 0;
  const look = () => {
    const dialog = document.querySelector(".quit-dialog");
    if (dialog && !dialog.dataset.handled) {
      dialog.dataset.handled = "yes";
      seen += 1;
      window.__VRL_IPC__.invoke("update_background_status", { status: "vrl-e2e quit-dialog " + seen + " " + dialog.querySelector("h2").textContent });
      (seen === 1 ? dialog.querySelector(".keep-running") : dialog.querySelector(".quit-app")).click();
    }
    setTimeout(look, 100);
  };
  // The shell evaluates this script once the page has loaded; the tray's quit is sent after that.
  window.__VRL_IPC__.invoke("update_background_status", { status: "vrl-e2e ready" }).then(look);
})();
JS

wait_for() {
  local file="$1" pattern="$2"
  for _ in $(seq 300); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$app_pid" 2>/dev/null || fail "the application ended while waiting for $pattern"
    sleep 0.1
  done
  fail "timed out waiting for $pattern"
}

: > "$work/state.log"
"$app" > "$work/out" 2> "$work/err" &
app_pid=$!
# A fresh record has no allocation: the page says automatic execution is paused (default zh-CN).
wait_for "$work/state.log" '"tooltip":"自动执行已暂停"'
wait_for "$work/state.log" '"tooltip":"vrl-e2e ready"'

# A first start may load the page twice; a quit request sent while it reloads reaches no page,
# so the tray's quit is chosen again until the dialog has been seen. Each try waits long enough
# for a busy machine: a second request that lands after the first dialog opens the next one.
ask_quit() {
  for _ in $(seq 6); do
    kill -USR2 "$app_pid" 2>/dev/null || return 0
    for _ in $(seq 100); do
      grep -q -- "$1" "$work/state.log" && return 0
      sleep 0.1
    done
  done
}
ask_quit "vrl-e2e quit-dialog 1"
wait_for "$work/state.log" "vrl-e2e quit-dialog 1 退出并停止自动交易？"
sleep 1
kill -0 "$app_pid" 2>/dev/null || fail "keep running ended the application"

ask_quit "vrl-e2e quit-dialog 2"
for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
set +e
wait "$app_pid"
status=$?
set -e
[[ $status -eq 0 ]] || fail "the confirmed quit ended with status $status"
echo "PASS"
