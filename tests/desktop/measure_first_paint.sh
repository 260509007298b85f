#!/usr/bin/env bash
# Measures, in the real window under a private X server, the time from the page's navigation
# start to the first frame that shows the workspace, and from the process start to that frame.
# Not a test. Usage: measure_first_paint.sh <ventorel-desktop> [runs]
set -euo pipefail
app="$1"
runs="${2:-5}"
work=$(mktemp -d /tmp/vrl-paint-XXXXXX)
xvfb_pid=""
app_pid=""
cleanup() {
  [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "$0")/private_display.sh"
start_private_display "$work" || { echo "no display came up" >&2; exit 1; }
use_private_home "$work"
export VRL_TEST_STATE_LOG="$work/state.log" VRL_TEST_PAGE_SCRIPT="$work/page.js"
# The page reports the mark through the tray tooltip, which the state log records.
cat > "$work/page.js" <<'JS'
(function wait() {
  const mark = performance.getEntriesByName("vrl-first-workspace-paint")[0];
  if (!mark) return setTimeout(wait, 10);
  const at = performance.timeOrigin + mark.startTime;
  window.__VRL_IPC__.invoke("update_background_status", { status: "paint " + mark.startTime.toFixed(1) + " " + at.toFixed(0) });
})();
JS
for run in $(seq "$runs"); do
  : > "$work/state.log"
  started=$(date +%s%3N)
  "$app" > /dev/null 2>&1 &
  app_pid=$!
  line=""
  for _ in $(seq 300); do
    line=$(grep -o '"tooltip":"paint [0-9.]* [0-9]*"' "$work/state.log" || true)
    [[ -n "$line" ]] && break
    sleep 0.05
  done
  [[ -n "$line" ]] || { echo "run $run: no paint reported" >&2; exit 1; }
  read -r nav at <<<"$(sed -E 's/.*paint ([0-9.]+) ([0-9]+)"/\1 \2/' <<<"$line")"
  echo "run $run: navigation start to first workspace paint ${nav} ms; process start to paint $((at - started)) ms"
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
  rm -rf "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"; mkdir -p "$HOME"
done
