#!/usr/bin/env bash
# Measures the page's idle cost in three states side by side in one run, each against a blank
# WebKitGTK window (vrl-blank-webview) in the same state, and prints the ratios (not a test):
#   shown       the application with its window shown, nobody signed in
#   background  the application started with --background, nobody signed in
#   automation  after one automatic run (gtk_automatic_run_e2e.sh): signed in, IBKR connected,
#               an allocation scheduled, the window hidden
# The hidden application after a run is also set beside a hidden blank window that takes what such
# a page must take and nothing else (vrl-blank-webview --messages: a short text every 15 s and a
# requested one of 2,000 characters every 60 s): the part of the cost that is WebKit's own carrying
# of that cadence, and the part that is the page's and the core's.
# CPU time and voluntary wake-ups of each program's whole process tree (main, web and network
# processes) over the given seconds. The machine is shared: only the ratios of one run compare.
# Where the machine lets a cpuacct control group be made, each tree is counted exactly in one of
# its own (threads and processes that come and go included); /proc's 10-ms ticks, which are a
# blank window's whole count several times over, are the fallback.
# Usage: measure_idle_states.sh <ventorel-desktop> <vrl-desktop-test-profile> <vrl-blank-webview> <fake_ib_gateway> [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [[ -z "${VRL_IDLE_NETNS:-}" ]]; then
  # The automatic run's fake service and gateway listen on fixed ports.
  export VRL_IDLE_NETNS=1
  exec unshare -rn sh -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
app="$1"
test_app="$2"
blank="$3"
gateway="$4"
# Four minutes by default: a whole number of the web processes' two-minute memory checks (the blank
# window is set up as the application's), and the tick of /proc's CPU counts a small part of what
# is counted.
seconds="${5:-240}"
work=$(mktemp -d /tmp/vrl-idle-states-XXXXXX)
xvfb_pid=""
pids=()
auto_pid=""
groups=/sys/fs/cgroup/cpuacct
group_prefix="$groups/vrl-idle-$$-"
mkdir "${group_prefix}probe" 2>/dev/null && rmdir "${group_prefix}probe" || groups=""
cleanup() {
  touch "$work/auto.done"
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [[ -n "$auto_pid" ]] && wait "$auto_pid" 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  if [[ -n "$groups" ]]; then
    # A group goes once its last task has ended.
    for _ in $(seq 50); do
      rmdir "$group_prefix"* 2>/dev/null || true
      compgen -G "$group_prefix*" > /dev/null || break
      sleep 0.2
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "running one automatic run first (about two minutes)" >&2
MEASURE_IDLE_HOLD="$work/auto" bash "$here/gtk_automatic_run_e2e.sh" "$test_app" "$gateway" "$(command -v node)" > "$work/auto.out" 2>&1 &
auto_pid=$!
for _ in $(seq 300); do
  [[ -s "$work/auto.pid" ]] && break
  kill -0 "$auto_pid" 2>/dev/null || { cat "$work/auto.out" >&2; echo "the automatic run failed" >&2; exit 1; }
  sleep 1
done
[[ -s "$work/auto.pid" ]] || { echo "the automatic run did not finish" >&2; exit 1; }

source "$here/private_display.sh"
start_private_display "$work" || { echo "no display came up" >&2; exit 1; }
export NO_AT_BRIDGE=1
unset DBUS_SESSION_BUS_ADDRESS
declare -A state_pid
start() {  # start STATE PROGRAM [ARG]: each program with a home of its own
  local root="$work/$1"
  mkdir -p "$root/home"
  HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" \
    "${@:2}" >/dev/null 2>&1 &
  pids+=($!)
  state_pid[$1]=$!
}
start app_shown "$app"
start app_background "$app" --background
start blank_shown "$blank"
start blank_background "$blank" --background
start blank_messages "$blank" --background --messages
state_pid[app_automation]=$(cat "$work/auto.pid")
sleep 10  # start-up and the pages' first work

tree() {  # the process and all its descendants
  echo "$1"
  local child
  for child in $(pgrep -P "$1" || true); do tree "$child"; done
}
# Per thread of the state's tree: "pid/tid cpu-ticks voluntary-switches process:thread". CPU is
# counted per process; a thread that ended between two samples takes its wakes with it, a new one
# counts from zero.
sample() {
  local pid task program
  for pid in $(tree "${state_pid[$1]}"); do
    program=$(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | awk '{print $1}')
    program=$(basename "${program:-?}")
    awk -v p="$pid" -v n="$program" '{print p "/-", $14 + $15, 0, n}' "/proc/$pid/stat" 2>/dev/null || true
    for task in /proc/"$pid"/task/*; do
      awk -v t="$pid/${task##*/}" -v n="$program:$({ tr ' ' _ < "$task/comm"; } 2>/dev/null)" \
        '/^voluntary_ctxt_switches/ {print t, 0, $2, n}' "$task/status" 2>/dev/null || true
    done
  done
}
# CPU ticks and wakes since the first sample: "ticks wakes".
since() {
  awk 'NR == FNR {cpu[$1] = $2; sw[$1] = $3; next} {t += $2 - cpu[$1]; w += $3 - sw[$1]} END {print t + 0, w + 0}' "$work/sample.$1" <(sample "$1")
}
# The CPU of each process of the state's tree since the first sample, by program name.
by_process() {
  local pid
  for pid in $(tree "${state_pid[$1]}"); do
    local name now before
    name=$(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | awk '{print $1}')
    now=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)
    before=$(awk -v k="$pid/-" '$1 == k {print $2}' "$work/sample.$1")
    printf '    %-24s %.2f s\n' "$(basename "${name:-?}")" "$(awk -v a="$now" -v b="${before:-0}" -v hz="$(getconf CLK_TCK)" 'BEGIN {print (a - b) / hz}')"
  done
}
# The threads of the state's tree that woke most since the first sample: where the wakes go.
top_threads() {
  awk -v s="$seconds" 'NR == FNR {sw[$1] = $3; next} $1 !~ /\/-$/ {printf "%.1f %s\n", ($3 - sw[$1]) / s, $4}' "$work/sample.$1" <(sample "$1") |
    sort -rn | head -n 6 | awk '$1 > 0 {printf "    %6.1f/s  %s\n", $1, $2}'
}
# Moves the state's tree into a group of its own; what it starts from then on is born there.
group() {
  mkdir "$group_prefix$1"
  local pid
  for pid in $(tree "${state_pid[$1]}"); do echo "$pid" > "$group_prefix$1/cgroup.procs" 2>/dev/null || true; done
  cat "$group_prefix$1/cpuacct.usage"
}
states=(blank_shown blank_background blank_messages app_shown app_background app_automation)
declare -A usage_before
for s in "${states[@]}"; do
  [[ -n "$groups" ]] && usage_before[$s]=$(group "$s")
  sample "$s" > "$work/sample.$s"
done
sleep "$seconds"
hz=$(getconf CLK_TCK)
if [[ -n "$groups" ]]; then
  echo "CPU counted exactly in a control group per tree"
else
  echo "CPU counted in /proc's ticks of $((1000 / hz)) ms (no control group could be made)"
fi
declare -A cpu wakes
for s in "${states[@]}"; do
  read -r cpu[$s] wakes[$s] <<< "$(since "$s")"
  # cpu[] is in ticks either way, whole or fractional.
  [[ -n "$groups" ]] && cpu[$s]=$(awk -v a="$(cat "$group_prefix$s/cpuacct.usage")" -v b="${usage_before[$s]}" -v hz="$hz" 'BEGIN {printf "%.4f", (a - b) * hz / 1e9}')
  awk -v n="$s" -v t="${cpu[$s]}" -v w="${wakes[$s]}" -v hz="$hz" -v s="$seconds" \
    'BEGIN { printf "%-18s cpu %.3f s over %d s (%.3f%%)  wakes %.1f/s\n", n, t / hz, s, 100 * t / hz / s, w / s }'
  by_process "$s"
  top_threads "$s"
done
ratio() {  # ratio LABEL STATE BLANK
  awk -v l="$1" -v a="${cpu[$2]}" -v b="${cpu[$3]}" -v wa="${wakes[$2]}" -v wb="${wakes[$3]}" \
    'BEGIN { printf "%-40s cpu %s  wakes %s\n", l, (b > 0 ? sprintf("%.2fx", a / b) : "n/a (blank used no tick)"), (wb > 0 ? sprintf("%.1fx", wa / wb) : "n/a") }'
}
echo "--- against the blank window"
ratio "shown" app_shown blank_shown
ratio "--background" app_background blank_background
ratio "signed in, connected, scheduled (hidden)" app_automation blank_background
echo "--- the hidden state after a run, against the blank window taking the same messages"
ratio "the blank window taking the messages" blank_messages blank_background
ratio "signed in, connected, scheduled (hidden)" app_automation blank_messages
