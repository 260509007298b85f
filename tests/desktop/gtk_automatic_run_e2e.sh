#!/usr/bin/env bash
# One automatic run in the real window under a private X server: WebKitGTK and the GTK shell,
# the real core, the fake strategy service and the fake IB Gateway program. The page signs in,
# schedules an allocation a minute ahead and is left alone, hidden: the schedule ticks (the
# native one among them) make it run, and it ends filled with the gateway holding the targets.
#
# All clocks read 10:03:25 New York time on a coming trading day as the application starts: the
# core's and the gateway's through a file of milliseconds added to the machine clock
# (VRL_TEST_CLOCK_FILE, --clock-file), the service's through the same file, and the page's
# through the service's server time. The file is written just before the application starts, so
# the time the fakes take to start on a loaded machine does not eat into the page's minute.
# The service and the gateway listen on fixed ports: run it in a network namespace of its own.
# Usage: gtk_automatic_run_e2e.sh APP FAKE_GATEWAY NODE
# With MEASURE_IDLE_SECONDS set it then measures the page's web process idle in the background
# over that many seconds (not a test; tests/desktop/measure_automation_idle.sh sets it). With
# MEASURE_IDLE_HOLD set it writes the application's pid to that path plus ".pid" and keeps the
# application running until that path plus ".done" exists (tests/desktop/measure_idle_states.sh).
# With MEASURE_PAGE_COUNTS set it then keeps the hidden application that many seconds and prints,
# per minute, what the page did (tests/desktop/count_hidden_page.js; not a test).
set -euo pipefail
app="$1"
gateway="$2"
node="$3"
here="$(cd "$(dirname "$0")" && pwd)"
source_root="$here/../.."
work=$(mktemp -d /tmp/vrl-gtk-auto-XXXXXX)
xvfb_pid=""
cleanup() {
  exec 7>&- 2>/dev/null || true
  end_private_run
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- state log" >&2; grep -v '"tooltip":"Running\|"tooltip":"后台' "$work/state.log" >&2 || true
  echo "--- page" >&2; grep -v dbus-daemon "$work"/out "$work"/err >&2 || true
  exit 1
}

source "$here/private_display.sh"
use_private_home "$work"
# The fakes, the display and the reading of the calendar start side by side.
clock_file="$work/clock-offset-ms"
"$node" "$source_root/tests/fake_strategy_service/main.mjs" --port 18790 --clock-file "$clock_file" > "$work/service.out" 2>&1 &
mkfifo "$work/gateway.in"
"$gateway" --port 4002 --clock-file "$clock_file" --account DU7654321 --cash 40000 \
  --contract SPY:756733:ARCA --contract QQQ:320227571:NASDAQ --quote SPY:470.0:470.2 --quote QQQ:400.0:400.2 \
  --position QQQ:140:390 --next-order-id 100 < "$work/gateway.in" > "$work/gateway.out" 2>&1 &
exec 7> "$work/gateway.in"
start_private_display "$work" || fail "no display came up"

# 10:03:25 New York time on the first trading day three days from now.
read -r start_ms < <("$node" - "$source_root/tests/fixtures/market_calendar.json" <<'JS'
const { rows } = JSON.parse(require("node:fs").readFileSync(process.argv[2], "utf8"));
const after = new Date(Date.now() + 3 * 86_400_000).toISOString().slice(0, 10);
const day = rows.find(([date, trading, closeHour, closeAt]) => trading && closeHour === 16 && closeAt && date > after);
const behind = Number(day[3].slice(11, 13)) - 16;
console.log(Date.parse(`${day[0]}T00:00:00Z`) + ((10 + behind) * 60 + 3) * 60_000 + 25_000);
JS
)
for _ in $(seq 100); do grep -q "listening" "$work/service.out" 2>/dev/null && [[ -s "$work/gateway.out" ]] && break; sleep 0.1; done
[[ -s "$work/gateway.out" ]] || fail "the fake gateway did not start"
gateway_answer() {  # gateway_answer COMMAND: the line the gateway answers
  local before
  before=$(wc -l < "$work/gateway.out")
  echo "$1" >&7
  for _ in $(seq 50); do
    [[ $(wc -l < "$work/gateway.out") -gt $before ]] && { tail -n 1 "$work/gateway.out"; return 0; }
    sleep 0.1
  done
  return 1
}

export VRL_TEST_STATE_LOG="$work/state.log" VRL_TEST_PAGE_SCRIPT="$work/page.js" VRL_TEST_CONSOLE=1
export VRL_TEST_CLOCK_FILE="$clock_file" VRL_URL_OPENER="$source_root/tests/fake_strategy_service/approve_opener.mjs"
export VRL_FAKE_SERVICE="http://127.0.0.1:18790"
unset DBUS_SESSION_BUS_ADDRESS

# The page script plays the user: it signs in, and once the broker is connected it schedules
# Alpha at the first whole minute at least 15 s ahead of the page's clock, then only watches.
# The clocks start 25 s into a minute, so unless the start-up takes over 20 s (5 s is usual, also
# on a loaded machine) that minute is the next one, and the run comes 35 s after the start; a
# slower start-up runs at the minute after, a minute later and checked the same. 15 s leaves the
# signal refresh that follows the new allocation ample time to record where its schedule stands
# first.
# The user has set the shortest child order interval (1 s) in the risk settings, so the six
# children go out a second apart instead of five.
# It reports through the tooltip, which the state log records.
cat > "$work/page.js" <<'JS'
(() => {
  const ipc = window.__VRL_IPC__;
  const report = (text) => ipc.invoke("update_background_status", { status: "vrl-e2e " + text });
  let ticks = 0;
  let signingIn = false;
  let reported = "";
  const stopCounting = ipc.listen("vrl://native-schedule-tick", () => { ticks += 1; });
  const say = (text) => { if (text !== reported) { reported = text; void report(text); } };
  const look = async () => {
    const hook = window.__VRL_TEST_AUTOMATION__;
    if (!hook) return setTimeout(look, 200);
    const { store, automation } = hook;
    const session = store.session.state;
    if (!session.signedIn) {
      if (!signingIn && document.querySelector("button.sign-in")) {
        signingIn = true;
        document.querySelector("button.sign-in").click();
      }
    } else if (automation.view.connected.ibkr && store.state.allocations.length === 0) {
      const now = Date.now() + (session.clockOffsetMs ?? 0);
      const parts = new Intl.DateTimeFormat("en-US", { timeZone: "America/New_York", hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" }).formatToParts(new Date(now + 15_000));
      const get = (type) => Number(parts.find((p) => p.type === type).value);
      let minutes = get("hour") * 60 + get("minute") + (get("second") > 0 ? 1 : 0);
      const time = String(Math.floor(minutes / 60)).padStart(2, "0") + ":" + String(minutes % 60).padStart(2, "0");
      await store.update((s) => ({
        ...s,
        locale: "en",
        brokerType: "ibkr",
        riskLimits: { ...s.riskLimits, childOrderIntervalSeconds: 1 },
        allocations: [{ strategyId: "alpha", strategyName: "Alpha Momentum", brokerType: "ibkr", allocationPercent: 100, enabled: true, automationEnabled: true, paused: false, existingPositionPolicy: "adopt", ownershipModelVersion: 2, executionSession: "regular", executionTiming: "fixed", scheduledTime: time }],
      }));
      say("scheduled " + time);
    } else {
      const intent = store.state.intents[0];
      if (intent && intent.brokerReceipt && !automation.view.executing) {
        const outcome = store.state.automaticRunOutcomes.find((o) => o.strategyIds.includes("alpha") && o.status !== "preparing");
        const targets = intent.targetRows.map((r) => r.symbol + "=" + r.targetQuantity).sort().join(",");
        say("done receipt=" + intent.brokerReceipt.status + " intent=" + intent.status + " outcome=" + (outcome && outcome.status) + " orders=" + (intent.brokerReceipt.sellOrders.length + intent.brokerReceipt.buyOrders.length) + " targets=" + targets + " native-ticks=" + (ticks > 0 ? "yes" : "no"));
        // The run is over: the script stops looking and listening, so an idle measurement counts
        // the page alone.
        stopCounting();
        window.__VRL_E2E_DONE__ = true;
        window.dispatchEvent(new Event("vrl-e2e-done"));
        return;
      }
    }
    setTimeout(look, 200);
  };
  look();
})();
JS

[[ -n "${MEASURE_PAGE_COUNTS:-}" ]] && cat "$here/count_hidden_page.js" >> "$work/page.js"
: > "$work/state.log"
# The fakes read the file at each use, and nothing has asked them the time yet.
echo $(( start_ms - $(date +%s%3N) )) > "$clock_file"
"$app" --background > "$work/out" 2> "$work/err" &
app_pid=$!
wait_for '"tooltip":"vrl-e2e scheduled' 60
# The allocation runs at its minute with nobody at the keyboard and the window hidden.
wait_for '"tooltip":"vrl-e2e done' 150
line=$(grep -o '"tooltip":"vrl-e2e done[^"]*"' "$work/state.log" | tail -n 1)
echo "$line"
[[ "$line" == *"receipt=filled intent=filled outcome=submitted orders=6 "* ]] || fail "the run did not end filled: $line"
[[ "$line" == *"native-ticks=yes"* ]] || fail "no native schedule tick reached the page: $line"

targets=$(sed -E 's/.*targets=([^ ]*).*/\1/' <<< "$line")
held=$(gateway_answer positions) || fail "the gateway did not answer"
held_text=$("$node" -e 'const held = Object.entries(JSON.parse(process.argv[1])).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
console.log(held.map(([symbol, quantity]) => `${symbol}=${Math.trunc(quantity)}`).join(","))' "$held")
[[ "$held_text" == "$targets" ]] || fail "the gateway holds $held_text, the targets are $targets"
placed=$(gateway_answer placed)
sides=$("$node" -e 'console.log(JSON.parse(process.argv[1]).map((o) => o.action).join(" "))' "$placed")
[[ "$sides" == "SELL SELL BUY BUY BUY BUY" ]] || fail "orders were placed as $sides"

if [[ -n "${MEASURE_IDLE_HOLD:-}" ]]; then
  # measure_idle_states.sh measures this application beside others: it is told the pid and
  # ends the run by creating the .done file.
  echo "$app_pid" > "$MEASURE_IDLE_HOLD.pid"
  while [[ ! -e "$MEASURE_IDLE_HOLD.done" ]]; do
    kill -0 "$app_pid" 2>/dev/null || fail "the application ended while it was measured"
    sleep 1
  done
fi
if [[ -n "${MEASURE_IDLE_SECONDS:-}" ]]; then
  # The page keeps its scheduler, its snapshot polling and its clock running in the background.
  sleep 5
  for pid in $app_pid $(pgrep -P "$app_pid" || true); do
    name=$(tr '\0' ' ' < "/proc/$pid/cmdline" | awk '{print $1}')
    echo "$pid $(basename "$name") $(awk '{print $14 + $15}' "/proc/$pid/stat")" >> "$work/cpu.before"
  done
  sleep "$MEASURE_IDLE_SECONDS"
  hz=$(getconf CLK_TCK)
  while read -r pid name before; do
    used=$(( $(awk '{print $14 + $15}' "/proc/$pid/stat") - before ))
    awk -v n="$name" -v t="$used" -v hz="$hz" -v s="$MEASURE_IDLE_SECONDS" \
      -v r="$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")" -v a="$(awk '/RssAnon/ {print $2}' "/proc/$pid/status")" \
      'BEGIN { printf "%-22s cpu %.2f s over %d s (%.3f%%)  rss %.1f MiB (anonymous %.1f MiB)\n", n, t / hz, s, 100 * t / hz / s, r / 1024, a / 1024 }'
  done < "$work/cpu.before"
fi
if [[ -n "${MEASURE_PAGE_COUNTS:-}" ]]; then
  sleep "$MEASURE_PAGE_COUNTS"
  # Each minute's line comes in parts of 100 characters, each part logged once per tray change.
  grep -o '"tooltip":"vrl-count#[0-9]* [^"]*"' "$work/state.log" | uniq | sed -E 's/^"tooltip":"vrl-count#([0-9]+) (.*)"$/\1 \2/' |
    awk '$1 == 0 && NR > 1 {print line; line = ""} {sub(/^[0-9]+ /, ""); line = line $0} END {if (line != "") print line}'
fi
echo "PASS"
