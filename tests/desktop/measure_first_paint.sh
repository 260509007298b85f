#!/usr/bin/env bash
# Measures, in the real window under a private X server, the time from the process start to the
# first frame that shows the workspace, and from the page's navigation start to that frame, next
# to a blank WebKitGTK page set up as the window is (vrl-blank-webview --first-paint), in pairs,
# each program with a fresh home; prints the medians and the ratios. Not a test.
# Usage: measure_first_paint.sh <ventorel-desktop> <vrl-blank-webview> [pairs]
set -euo pipefail
app="$1"
blank="$2"
pairs="${3:-5}"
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
unset DBUS_SESSION_BUS_ADDRESS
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
fresh_home() {
  rm -rf "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
  mkdir -p "$HOME"
}
# Each prints "<process start to paint> <navigation start to paint>" in ms.
run_app() {
  : > "$work/state.log"
  local started line nav at
  started=$(date +%s%3N)
  "$app" > /dev/null 2>&1 &
  app_pid=$!
  line=""
  for _ in $(seq 600); do
    line=$(grep -o '"tooltip":"paint [0-9.]* [0-9]*"' "$work/state.log" || true)
    [[ -n "$line" ]] && break
    sleep 0.05
  done
  kill "$app_pid" 2>/dev/null || true
  wait "$app_pid" 2>/dev/null || true
  app_pid=""
  [[ -n "$line" ]] || { echo "the application reported no paint" >&2; return 1; }
  read -r nav at <<<"$(sed -E 's/.*paint ([0-9.]+) ([0-9]+)"/\1 \2/' <<<"$line")"
  echo "$((at - started)) $nav"
}
run_blank() {
  local started line nav at
  started=$(date +%s%3N)
  line=$(timeout 30 "$blank" --first-paint 2>/dev/null | grep -m1 '^paint ' || true)
  [[ -n "$line" ]] || { echo "the blank page reported no paint" >&2; return 1; }
  read -r _ nav at <<<"$line"
  echo "$((at - started)) $nav"
}
: > "$work/app" ; : > "$work/blank"
for pair in $(seq "$pairs"); do
  fresh_home
  read -r a_exec a_nav <<<"$(run_app)"
  fresh_home
  read -r b_exec b_nav <<<"$(run_blank)"
  echo "$a_exec $a_nav" >> "$work/app"
  echo "$b_exec $b_nav" >> "$work/blank"
  echo "pair $pair: application ${a_exec} ms from the process start (${a_nav} ms from navigation), blank ${b_exec} ms (${b_nav} ms)"
done
median() {  # median FILE COLUMN
  sort -n -k"$2","$2" "$1" | awk -v c="$2" '{v[NR] = $c} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'
}
a_exec=$(median "$work/app" 1); a_nav=$(median "$work/app" 2)
b_exec=$(median "$work/blank" 1); b_nav=$(median "$work/blank" 2)
awk -v ae="$a_exec" -v an="$a_nav" -v be="$b_exec" -v bn="$b_nav" -v n="$pairs" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
  printf "medians of %d pairs (load %s):\n", n, load
  printf "  process start to first paint: application %d ms, blank %d ms, ratio %.2fx\n", ae, be, ae / be
  printf "  navigation start to first paint: application %.0f ms, blank %.0f ms, ratio %.2fx\n", an, bn, an / bn
}'
