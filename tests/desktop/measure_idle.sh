#!/usr/bin/env bash
# Measures the idle cost of the application started hidden under a private X server, next to a
# blank WebKitGTK window (vrl-blank-webview) started hidden in the same run: CPU time of each
# program's main, web and network processes over a minute, their wake-ups and resident memory.
# Not a test.
# Usage: measure_idle.sh <ventorel-desktop> <vrl-blank-webview> [seconds]
set -euo pipefail
app="$1"
blank="$2"
seconds="${3:-60}"
work=$(mktemp -d /tmp/vrl-idle-XXXXXX)
xvfb_pid=""
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "$0")/private_display.sh"
start_private_display "$work" || { echo "no display came up" >&2; exit 1; }
sleep 1
export NO_AT_BRIDGE=1
start() {  # start NAME PROGRAM: each program with a home of its own
  local root="$work/$1"
  mkdir -p "$root/home"
  HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" \
    "$2" --background >/dev/null 2>&1 &
  pids+=($!)
}
start app "$app"
start blank "$blank"
sleep 10  # start-up and the page's first work
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Voluntary context switches per thread ("tid count" lines): how often the process wakes.
switches() {
  for task in /proc/"$1"/task/*; do
    awk -v t="${task##*/}" '/^voluntary_ctxt_switches/ {print t, $2}' "$task/status" 2>/dev/null || true
  done
}
# The wakes since the first sample, over the threads alive at the second (new ones from 0).
woken_since() { awk 'NR == FNR {before[$1] = $2; next} {s += $2 - before[$1]} END {print s + 0}' "$2" <(switches "$1"); }
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
# Anonymous memory is the process's own; file-backed pages are mostly shared libraries.
anon() { awk '/RssAnon/ {print $2}' "/proc/$1/status"; }
declare -A cpu_before
all=()
for pid in "${pids[@]}"; do all+=("$pid" $(pgrep -P "$pid" || true)); done
for pid in "${all[@]}"; do cpu_before[$pid]=$(ticks "$pid"); switches "$pid" > "$work/switches.$pid"; done
sleep "$seconds"
hz=$(getconf CLK_TCK)
for pid in "${all[@]}"; do
  name=$(tr '\0' ' ' < "/proc/$pid/cmdline" | awk '{print $1}')
  used=$(( $(ticks "$pid") - ${cpu_before[$pid]} ))
  woke=$(woken_since "$pid" "$work/switches.$pid")
  awk -v n="$(basename "$name")" -v t="$used" -v w="$woke" -v hz="$hz" -v s="$seconds" -v r="$(rss "$pid")" -v a="$(anon "$pid")" \
    'BEGIN { printf "%-22s cpu %.2f s over %d s (%.3f%%)  wakes %.2f/s  rss %.1f MiB (anonymous %.1f MiB)\n", n, t / hz, s, 100 * t / hz / s, w / s, r / 1024, a / 1024 }'
done
