#!/usr/bin/env bash
# The real executable under a private X server: a page script makes garbage enough for several
# collections while the web process's threads are watched. A collection runs (its collector
# thread is seen) and marks on one thread: no marking helper thread ever starts.
set -euo pipefail
app="$1"
work=$(mktemp -d /tmp/vrl-gtk-gc-XXXXXX)
xvfb_pid=""
source "$(dirname "$0")/private_display.sh"
trap end_private_run EXIT
fail() { echo "FAIL: $*" >&2; echo "--- state log" >&2; cat "$work/state.log" >&2 || true; echo "--- threads seen" >&2; sort -u "$work/threads" >&2 || true; exit 1; }

start_window_run
cat > "$work/page.js" <<'JS'
(async () => {
  const ipc = window.__VRL_IPC__;
  ipc.listen("vrl://quit-confirmation-requested", () => { ipc.invoke("confirm_explicit_quit", {}); });
  await ipc.invoke("update_background_status", { status: "gc-churning" });
  // Rounds of short-lived objects, a few held at a time, with turns of the event loop between
  // them so that collections run as they would for the page.
  const held = [];
  for (let round = 0; round < 60; round += 1) {
    const chunk = [];
    for (let i = 0; i < 100000; i += 1) chunk.push({ i, text: "row " + i });
    held.push(chunk);
    if (held.length > 3) held.shift();
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  await ipc.invoke("update_background_status", { status: "gc-done " + held.length });
})();
JS

"$app" > "$work/out" 2> "$work/err" &
app_pid=$!
wait_for '"tooltip":"gc-churning"' 60
web=""
for _ in $(seq 50); do
  for pid in $(pgrep -P "$app_pid" || true); do
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == WebKitWebProces ]] && web=$pid
  done
  [[ -n "$web" ]] && break
  sleep 0.1
done
[[ -n "$web" ]] || fail "no web process"
: > "$work/threads"
done_seen=""
for _ in $(seq 600); do
  cat /proc/"$web"/task/*/comm >> "$work/threads" 2>/dev/null || true
  if [[ -z "$done_seen" ]] && grep -q '"tooltip":"gc-done' "$work/state.log"; then
    done_seen=1
    # The threads a collection started outlive it: look a little longer.
    end=$((SECONDS + 2))
  fi
  [[ -n "$done_seen" && $SECONDS -ge $end ]] && break
  sleep 0.05
done
[[ -n "$done_seen" ]] || fail "the page never finished making garbage"
# A thread's name is kept to 15 characters, and WebKit keeps the end of its longer names: the
# collector's thread is seen as "ollector Thread".
grep -q 'ollector Thread$' "$work/threads" || fail "no collection ran"
! grep -q '^HeapHelper' "$work/threads" || fail "a marking helper thread started"
quit_through_the_page "$app_pid"
echo "PASS"
