#!/usr/bin/env bash
# Measures the idle cost of the application started hidden under a private X server: CPU time of
# the main, web and network processes over a minute, and their resident memory. Not a test.
# Usage: measure_idle.sh <ventorel-desktop> [seconds]
set -euo pipefail
app="$1"
seconds="${2:-60}"
work=$(mktemp -d /tmp/vrl-idle-XXXXXX)
xvfb_pid=""
app_pid=""
cleanup() {
  [[ -n "$app_pid" ]] && kill "$app_pid" 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
display=""
for n in $(seq 200 239); do
  if [[ ! -e /tmp/.X11-unix/X$n && ! -e /tmp/.X$n-lock ]]; then display=":$n"; break; fi
done
Xvfb "$display" -screen 0 1400x900x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
sleep 1
export DISPLAY="$display" HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" NO_AT_BRIDGE=1
mkdir -p "$HOME"
"$app" --background >/dev/null 2>&1 &
app_pid=$!
sleep 10  # start-up and the page's first work
children=$(pgrep -P "$app_pid" || true)
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
# Anonymous memory is the process's own; file-backed pages are mostly shared libraries.
anon() { awk '/RssAnon/ {print $2}' "/proc/$1/status"; }
declare -A before
for pid in $app_pid $children; do before[$pid]=$(ticks "$pid"); done
sleep "$seconds"
hz=$(getconf CLK_TCK)
for pid in $app_pid $children; do
  name=$(tr '\0' ' ' < "/proc/$pid/cmdline" | awk '{print $1}')
  used=$(( $(ticks "$pid") - ${before[$pid]} ))
  awk -v n="$(basename "$name")" -v t="$used" -v hz="$hz" -v s="$seconds" -v r="$(rss "$pid")" -v a="$(anon "$pid")" \
    'BEGIN { printf "%-24s cpu %.2f s over %d s (%.3f%%)  rss %.1f MiB (anonymous %.1f MiB)\n", n, t / hz, s, 100 * t / hz / s, r / 1024, a / 1024 }'
done
