#!/usr/bin/env bash
# The headless paper supervisor end to end, in a network namespace of its own (so ports 4002 and
# the agent's are private) under a private X server: the real executable supervises the fake
# gateway's windows, started through their ibgateway launcher with the real agent injected; the
# agent logs in and sets Read-Only API, the probe proves the API session. Then one of two parts:
#   untick  a second supervisor ends at once, and a user's untick of the setting takes "ready"
#           away until it is set again;
#   crash   a crash of the fake is followed by a restart, and a stop ends the new gateway through
#           its agent.
# Each part starts from a gateway of its own, so the two run side by side.
#   paper_e2e.sh <ventorel-desktop> <fake gateway launcher> <fake_ib_gateway> untick|crash
# With VRL_MEASURE_IDLE=1 it also prints the supervisor's CPU use over 30 s while ready.
set -euo pipefail
if [[ "${VRL_E2E_IN_NAMESPACE:-}" != 1 ]]; then
  exec env VRL_E2E_IN_NAMESPACE=1 unshare -rn bash "$0" "$@"
fi
ip link set lo up
app=$(realpath "$1") fake_launcher=$(realpath "$2") fake_api=$(realpath "$3") part="$4"
[[ "$part" == untick || "$part" == crash ]] || { echo "unknown part '$part'" >&2; exit 2; }
work=$(mktemp -d /tmp/vrl-paper-e2e-XXXXXX)
root="$work/root"
supervisor_pid=""
xvfb_pid=""
cleanup() {
  [[ -n "$supervisor_pid" ]] && kill "$supervisor_pid" 2>/dev/null || true
  # Test scaffolding only: whatever fake gateway or API stand-in is left from a failed run.
  for f in "$work"/gateways "$work"/api.*; do
    [[ -f "$f" ]] && while read -r pid; do kill -9 "$pid" 2>/dev/null || true; done < "$f"
  done
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- status" >&2; status >&2 || true
  for f in "$work"/events.*; do echo "--- $f" >&2; cat "$f" >&2; done
  exit 1
}

source "$(dirname "$0")/../desktop/private_display.sh"
start_private_display "$work" || fail "no display came up"
use_private_home "$work"
export VRL_SECRET_KEY_DIR="$work/keys"

# The gateway the configuration names: the fake's own launcher, with a stand-in for its API port
# that opens once the fake shows its main window (as the gateway opens its API after the login)
# and closes when the gateway process ends. exec keeps the pid, so the supervisor's child is the
# gateway's JVM itself.
mkdir -p "$work/gateway"
cat > "$work/gateway/ibgateway" <<SH
#!/usr/bin/env bash
echo \$\$ >> "$work/gateways"
export FAKE_GATEWAY_EVENTS="$work/events.\$\$"
export FAKE_GATEWAY_ACTIONS="$work/actions.\$\$"
mkdir -p "\$FAKE_GATEWAY_ACTIONS"
: > "\$FAKE_GATEWAY_EVENTS"
(
  until grep -q '^main window' "\$FAKE_GATEWAY_EVENTS"; do kill -0 \$\$ 2>/dev/null || exit 0; sleep 0.1; done
  # The stand-in ends when its standard input closes; a FIFO it holds open itself never does.
  mkfifo "$work/api-stdin.\$\$"
  "$fake_api" --port 4002 <> "$work/api-stdin.\$\$" > /dev/null &
  echo \$! > "$work/api.\$\$"
  while kill -0 \$\$ 2>/dev/null; do sleep 0.1; done
  kill \$! 2>/dev/null || true
) &
exec "$fake_launcher" "\$@"
SH
chmod +x "$work/gateway/ibgateway"

status() { "$app" --gateway-paper-experiment "$root" status; }
# wait_for SECONDS PATTERN: until the printed status matches.
wait_for() {
  local deadline=$(( SECONDS + $1 ))
  while (( SECONDS < deadline )); do
    status | grep -q -- "$2" && return 0
    kill -0 "$supervisor_pid" 2>/dev/null || fail "the supervisor ended while waiting for $2"
    sleep 0.1
  done
  fail "timed out waiting for $2"
}
gateway_count() { [[ -f "$work/gateways" ]] && wc -l < "$work/gateways" || echo 0; }
nth_gateway() { sed -n "${1}p" "$work/gateways"; }
ready='"phase":"ready","mode":"paper","port":4002,"readonlyVerified":true,"apiSessionReady":true'

# Relative roots and a missing root do nothing and create nothing.
(cd "$work" && "$app" --gateway-paper-experiment relative status) && [[ ! -e "$work/relative" ]] \
  || fail "a relative root was used"

out=$(printf '{"username":"fake-user","password":"fake-password"}' | "$app" --gateway-paper-experiment "$root" import)
[[ "$out" == credentials_saved ]] || fail "import printed '$out'"
printf '{"gatewayPath":"%s","mode":"paper","enabled":true,"desiredRunning":true,"credentialsSaved":true,"acceptPaperNotice":false}' \
  "$work/gateway/ibgateway" > "$root/config.json"

"$app" --gateway-paper-experiment "$root" &
supervisor_pid=$!
wait_for 120 "$ready"
first=$(nth_gateway 1)
grep -q '^login ok paper$' "$work/events.$first" || fail "the fake was not logged in in paper mode"
grep -q '^readonly saved true$' "$work/events.$first" || fail "Read-Only API was not set"
[[ $(gateway_count) == 1 ]] || fail "more than one gateway was started"
[[ "$(status)" == *'"accountSuffix":"4567"'* ]] || fail "no account suffix"
endpoint_before=$(cat "$root/agent.endpoint")

if [[ "${VRL_MEASURE_IDLE:-}" == 1 ]]; then
  ticks() { awk '{print $14 + $15}' "/proc/$supervisor_pid/stat"; }
  before=$(ticks); sleep 30; after=$(ticks)
  echo "supervisor CPU while ready: $(( after - before )) ticks of $(getconf CLK_TCK)/s over 30 s"
  status | grep -q -- "$ready" || fail "not ready after the measurement"
fi

untick_part() {
  # While the desktop lock is held, a second headless supervisor ends at once.
  timeout 10 "$app" --gateway-paper-experiment "$root" || fail "a second supervisor did not end at once"

  # The user unticks Read-Only API and presses OK between two passes: the status leaves "ready"
  # within one pass (its 2-second pause and its own requests), and comes back only after the
  # setting was set and read back again. The fake's configuration dialog is modal and shows from
  # inside the press that opens it, so the pass that meets the untick must not wait on the press
  # the agent makes to set the box again.
  saved_before=$(grep -c '^readonly saved true$' "$work/events.$first")
  touch "$work/actions.$first/untick-readonly-ok"
  for _ in $(seq 100); do grep -q '^user pressed ok$' "$work/events.$first" && break; sleep 0.05; done
  grep -q '^user pressed ok$' "$work/events.$first" || fail "the fake did not untick the box"
  pressed_ok=$(date +%s%N)
  left_ready=""
  while (( $(date +%s%N) - pressed_ok < 3000000000 )); do
    status | grep -q -- "$ready" || { left_ready=1; break; }
    sleep 0.05
  done
  [[ -n "$left_ready" ]] || fail "still ready 3 s after Read-Only API was unticked"
  status | grep -q '"phase":"configuration_required"' || fail "the untick was not published as configuration_required"
  wait_for 120 "$ready"
  (( $(grep -c '^readonly saved true$' "$work/events.$first") >= saved_before + 2 )) \
    || fail "ready again without setting Read-Only API and reading it back"
  [[ $(gateway_count) == 1 ]] || fail "the untick started another gateway"
}

crash_part() {
  # A crash: the API stand-in goes first, then the JVM dies without its shutdown hook. The
  # supervisor reaps it (no zombie) and starts a new gateway that gets to ready again.
  kill "$(cat "$work/api.$first")"
  kill -9 "$first"
  for _ in $(seq 300); do [[ $(gateway_count) -ge 2 ]] && break; sleep 0.1; done
  [[ $(gateway_count) == 2 ]] || fail "no restart after the crash"
  [[ ! -e "/proc/$first" ]] || fail "the crashed gateway was left as a zombie ($(cat /proc/$first/stat))"
  [[ ! -e "$root/agent.endpoint.exit" ]] || fail "a crash left an exit reason"
  wait_for 120 "$ready"
  second=$(nth_gateway 2)
  [[ "$(cat "$root/agent.endpoint")" != "$endpoint_before" ]] || fail "the probe was not made against the new gateway"

  # Stop: the agent ends the gateway; the supervisor stays, idle, and starts nothing.
  "$app" --gateway-paper-experiment "$root" stop
  for _ in $(seq 100); do [[ -e "/proc/$second" ]] || break; sleep 0.1; done
  [[ ! -e "/proc/$second" ]] || fail "the gateway did not end after stop (or was left a zombie)"
  status | grep -q '"phase":"stopped"' || fail "the status is not stopped"
  grep -q '"desiredRunning":false' "$root/config.json" || fail "stop did not store desiredRunning false"
  sleep 5
  kill -0 "$supervisor_pid" || fail "the supervisor ended after the stop"
  [[ $(gateway_count) == 2 ]] || fail "a gateway was started after the stop"
}

"${part}_part"
echo "paper supervisor end to end, $part: ok"
