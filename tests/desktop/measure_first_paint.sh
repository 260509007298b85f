#!/usr/bin/env bash
# Measures, in the real window under a private X server, the time from the process start to the
# first frame that shows the workspace, and from the page's navigation start to that frame, next
# to a blank WebKitGTK page set up as the window is (vrl-blank-webview --first-paint), in rounds,
# each program with a fresh home; prints the medians, the ratios and their spread over the rounds.
# With a second build of the application (an older one, say) each round runs it too, the two
# builds taking turns at going first, so that both are set against the same blank page on the
# same load. Not a test.
# Usage: measure_first_paint.sh <ventorel-desktop> <vrl-blank-webview> [rounds] [other ventorel-desktop]
set -euo pipefail
app="$1"
blank="$2"
pairs="${3:-5}"
other="${4:-}"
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
run_app() {  # run_app EXECUTABLE
  : > "$work/state.log"
  local started line nav at
  started=$(date +%s%3N)
  "$1" > /dev/null 2>&1 &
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
# One line per round: application, blank, and the other build when there is one, each as
# "<exec> <nav>".
: > "$work/rounds"
for pair in $(seq "$pairs"); do
  o_exec="-" o_nav="-"
  # The two builds take turns at going first.
  if [[ -n "$other" && $((pair % 2)) -eq 0 ]]; then
    fresh_home
    read -r o_exec o_nav <<<"$(run_app "$other")"
  fi
  fresh_home
  read -r a_exec a_nav <<<"$(run_app "$app")"
  if [[ -n "$other" && $((pair % 2)) -eq 1 ]]; then
    fresh_home
    read -r o_exec o_nav <<<"$(run_app "$other")"
  fi
  fresh_home
  read -r b_exec b_nav <<<"$(run_blank)"
  echo "$a_exec $a_nav $b_exec $b_nav $o_exec $o_nav" >> "$work/rounds"
  line="round $pair: application ${a_exec} ms from the process start (${a_nav} ms from navigation)"
  [[ -n "$other" ]] && line+=", other ${o_exec} ms (${o_nav} ms)"
  echo "$line, blank ${b_exec} ms (${b_nav} ms)"
done
# Medians of the times, and of each round's ratio with its quartiles and range.
awk -v n="$pairs" -v other="$other" -v load="$(cut -d' ' -f1-3 /proc/loadavg)" '
  function median(a, k,   i, j, t) {
    for (i = 2; i <= k; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
  }
  function quartiles(a, k,   lo, hi, i, m) {
    median(a, k)
    m = int(k / 2)
    for (i = 1; i <= m; i++) lo[i] = a[i]
    for (i = 1; i <= m; i++) hi[i] = a[k - m + i]
    return sprintf("quartiles %.2f-%.2f, range %.2f-%.2f", median(lo, m), median(hi, m), a[1], a[k])
  }
  function show(name, col, base,   i, t, r) {
    for (i = 1; i <= n; i++) { t[i] = v[i, col]; r[i] = v[i, col] / v[i, base] }
    printf "    %s %.0f ms, ratio to blank: median %.2fx (%s)\n", name, median(t, n), median(r, n), quartiles(r, n)
  }
  { for (c = 1; c <= 6; c++) v[NR, c] = $c }
  END {
    printf "medians of %d rounds (load %s):\n", n, load
    for (s = 0; s < 2; s++) {
      printf "  %s to first paint:\n", s == 0 ? "process start" : "navigation start"
      show("application", 1 + s, 3 + s)
      if (other != "") show("other      ", 5 + s, 3 + s)
      for (i = 1; i <= n; i++) b[i] = v[i, 3 + s]
      printf "    blank       %.0f ms\n", median(b, n)
    }
  }' "$work/rounds"
