#!/usr/bin/env bash
# The page's own desktop integration in the real window under a private X server: the background
# line the page computes reaches the tray tooltip in both languages, and the tray's quit opens the
# page's quit dialog: a modal centred over the page, holding the focus on "keep running", with a
# close label of its own; Escape keeps the process, a second dialog's "keep running" keeps it and
# a third one's quit button ends it. The open dialog is pictured under ARTIFACTS when given.
# Uses the shell's test hooks (see gtk_e2e.sh): VRL_TEST_STATE_LOG and VRL_TEST_PAGE_SCRIPT.
set -euo pipefail
app="$1"
artifacts="${2:-}"
work=$(mktemp -d /tmp/vrl-gtk-bg-XXXXXX)
xvfb_pid=""
source "$(dirname "$0")/private_display.sh"
trap end_private_run EXIT
fail() { echo "FAIL: $*" >&2; echo "--- state log" >&2; cat "$work/state.log" >&2 || true; echo "--- page" >&2; grep -v dbus-daemon "$work"/out* >&2 || true; exit 1; }

start_window_run

# The page script acts as the user and reports each step in the tooltip, which the state log
# records. On the first dialog it measures what the user sees and waits for the next quit request
# (sent once the picture is taken), then presses Escape; on the second it keeps running; on the
# third it quits.
cat > "$work/page.js" <<'JS'
(() => {
  let seen = 0;
  let waitingForPicture = false;
  const report = (text) => window.__VRL_IPC__.invoke("update_background_status", { status: "vrl-e2e " + text });
  // What makes the dialog a modal over the page: its box centred in the window, a backdrop under
  // every corner of the window, the page behind it not scrolled, the focus on "keep running", a
  // close label that is not the keep button's text, and the quit button styled as destructive.
  const measure = (dialog) => {
    const faults = [];
    const box = dialog.getBoundingClientRect();
    const w = window.innerWidth, h = window.innerHeight;
    if (Math.abs(box.left + box.width / 2 - w / 2) > 2 || Math.abs(box.top + box.height / 2 - h / 2) > 2) faults.push("not-centred");
    for (const [x, y] of [[3, 3], [w - 3, 3], [3, h - 3], [w - 3, h - 3]]) {
      const hit = document.elementFromPoint(x, y);
      if (!hit || !hit.classList.contains("dialog-backdrop")) faults.push("page-clickable-at-" + x + "," + y);
    }
    if (getComputedStyle(dialog.parentElement).position !== "fixed") faults.push("backdrop-not-fixed");
    if ((document.scrollingElement || document.documentElement).scrollTop !== 0) faults.push("page-scrolled");
    const keep = dialog.querySelector(".keep-running");
    if (document.activeElement !== keep) faults.push("focus-not-on-keep");
    const close = dialog.querySelector(".dialog-close");
    if (!close || close.getAttribute("aria-label") === keep.textContent.trim()) faults.push("close-label-equals-keep");
    if (!dialog.querySelector(".quit-app.btn-danger")) faults.push("quit-not-destructive");
    return faults.length === 0 ? "modal-ok" : faults.join(",");
  };
  window.__VRL_IPC__.listen("vrl://quit-confirmation-requested", () => {
    if (!waitingForPicture) return;
    waitingForPicture = false;
    setTimeout(() => {
      document.activeElement.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      setTimeout(() => report("escape " + (document.querySelector(".quit-dialog") ? "left-open" : "closed")), 200);
    }, 100);
  });
  const look = () => {
    const dialog = document.querySelector(".quit-dialog");
    if (dialog && !dialog.dataset.handled) {
      dialog.dataset.handled = "yes";
      seen += 1;
      const title = dialog.querySelector("h2").textContent;
      if (seen === 1) {
        // Let the dialog settle (focus, layout) before it is measured.
        setTimeout(() => {
          waitingForPicture = true;
          report("quit-dialog 1 " + title + " " + measure(dialog));
        }, 300);
      } else {
        report("quit-dialog " + seen + " " + title);
        (seen === 2 ? dialog.querySelector(".keep-running") : dialog.querySelector(".quit-app")).click();
      }
    }
    setTimeout(look, 100);
  };
  // The shell evaluates this script once the page has loaded; the tray's quit is sent after that.
  report("ready").then(look);
})();
JS

: > "$work/state.log"
"$app" > "$work/out" 2> "$work/err" &
app_pid=$!
# A fresh record has no allocation: the page says automatic execution is paused (default zh-CN).
wait_for '"tooltip":"自动执行已暂停"'
wait_for '"tooltip":"vrl-e2e ready"'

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
# The page before the dialog, to compare the dialog's picture with.
if [[ -n "$artifacts" ]]; then mkdir -p "$artifacts"; fi
shots="${artifacts:-$work}"
import -window root "$shots/desktop-quit-before.png" || fail "no screenshot before the dialog"

ask_quit "vrl-e2e quit-dialog 1"
wait_for "vrl-e2e quit-dialog 1 退出并停止自动交易？"
grep -q "vrl-e2e quit-dialog 1 退出并停止自动交易？ modal-ok" "$work/state.log" || fail "the quit dialog is not a centred modal: $(grep -o 'vrl-e2e quit-dialog 1 [^"]*' "$work/state.log")"
import -window root "$shots/desktop-quit-dialog.png" || fail "no screenshot of the dialog"
# The backdrop dims the page: a corner of the window is darker with the dialog open than before.
# A corner that is already near black (the dark sidebar) cannot darken by a fifth; there it must
# at least not lighten, and the page's own check above has seen the backdrop at every corner.
corner() { convert "$1" -crop 160x120+40+40 -colorspace Gray -format "%[fx:mean]" info:; }
before=$(corner "$shots/desktop-quit-before.png")
during=$(corner "$shots/desktop-quit-dialog.png")
awk -v a="$before" -v b="$during" 'BEGIN { exit !(b < a * 0.8 || (a < 0.1 && b <= a)) }' || fail "the page behind the dialog is not dimmed ($before -> $during)"
# The next quit request tells the page the picture is taken: it presses Escape.
kill -USR2 "$app_pid"
wait_for "vrl-e2e escape closed"
sleep 1
kill -0 "$app_pid" 2>/dev/null || fail "Escape ended the application"

ask_quit "vrl-e2e quit-dialog 2"
wait_for "vrl-e2e quit-dialog 2 退出并停止自动交易？"
sleep 1
kill -0 "$app_pid" 2>/dev/null || fail "keep running ended the application"

ask_quit "vrl-e2e quit-dialog 3"
for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
set +e
wait "$app_pid"
status=$?
set -e
[[ $status -eq 0 ]] || fail "the confirmed quit ended with status $status"
echo "PASS"
