#!/usr/bin/env bash
# The real executable under a private X server, started over each state that another user could
# have left where the window once kept its web-process module (<data>/webview/extension): a folder
# of ours with a planted module, the same open to everyone, one of another user, a link to another
# user's folder, a directory at the module's name, a FIFO, and an earlier start's folder with a
# planted module. Each time the window comes up and its page reaches the native side, the planted
# module never runs (it would leave a mark on disk and in the page), and what a link led to is
# untouched. Afterwards the data directory holds one module folder, with the window's module
# alone. "Another user" is nobody, when the test runs as root (as CI runs it).
set -euo pipefail
app="$1"
planted="$2"
work=$(mktemp -d /tmp/vrl-gtk-module-XXXXXX)
xvfb_pid=""
source "$(dirname "$0")/private_display.sh"
trap end_private_run EXIT
fail() { echo "FAIL ($state): $*" >&2; echo "--- state log" >&2; cat "$work/state.log" >&2 || true; echo "--- stderr" >&2; grep -v dbus-daemon "$work/err" >&2 || true; find "$work/data" -maxdepth 4 -ls >&2 || true; exit 1; }

start_private_display "$work" || { state=display; fail "no display came up"; }
export VRL_TEST_STATE_LOG="$work/state.log" VRL_TEST_PAGE_SCRIPT="$work/page.js" VRL_TEST_PLANTED_MARK="$work/planted.mark"
cat > "$work/page.js" <<'JS'
(async () => {
  const ipc = window.__VRL_IPC__;
  ipc.listen("vrl://quit-confirmation-requested", () => { ipc.invoke("confirm_explicit_quit", {}); });
  await ipc.invoke("update_background_status", { status: "bridge-up " + (window.__VRL_PLANTED__ ? "planted-ran" : "clean") });
})();
JS

other_user=""
[[ $(id -u) -eq 0 ]] && other_user=nobody
give_away() { [[ -n "$other_user" ]] && chown -h "$other_user" "$@"; return 0; }
plant() { mkdir -p "$1"; cp "$planted" "$1/planted.so"; cp "$planted" "$1/vrl-page-bridge-extra.so"; }

# arrange STATE DATA: leaves the state in the data directory DATA (and in $work/theirs).
arrange() {
  local old="$2/webview/extension"
  mkdir -p "$2/webview"
  case "$1" in
    planted) plant "$old" ;;
    open-to-everyone) plant "$old"; chmod 0777 "$old"; give_away "$old/planted.so" ;;
    other-owner) plant "$old"; chmod 0755 "$old"; give_away "$old/planted.so" "$old" ;;
    link) plant "$work/theirs"; give_away "$work/theirs/planted.so" "$work/theirs"; ln -s "$work/theirs" "$old" ;;
    directory-at-module-name) plant "$old"; mkdir -p "$old/vrl-page-bridge.so/inner" ;;
    fifo) mkfifo "$old" ;;
    earlier-start) plant "$2/web-process-module-0123456789abcdef" ;;
  esac
}

for state in planted open-to-everyone other-owner link directory-at-module-name fifo earlier-start; do
  rm -rf "$work/data" "$work/home" "$work/theirs" "$work/planted.mark"
  use_private_home "$work"
  data="$XDG_DATA_HOME/com.ventorel.desktop"
  mkdir -p "$data"
  chmod 0700 "$data"
  arrange "$state" "$data"
  [[ -d "$work/theirs" ]] && theirs_before=$(ls -lnR "$work/theirs") || theirs_before=""

  : > "$work/state.log"
  "$app" > "$work/out" 2> "$work/err" &
  app_pid=$!
  for _ in $(seq 300); do
    grep -q '"tooltip":"bridge-up' "$work/state.log" 2>/dev/null && break
    kill -0 "$app_pid" 2>/dev/null || fail "the application ended at start"
    sleep 0.1
  done
  grep -q '"tooltip":"bridge-up' "$work/state.log" || fail "the page never reached the native side"
  grep -q '"tooltip":"bridge-up clean"' "$work/state.log" || fail "the planted module ran in the page"
  quit_through_the_page "$app_pid"

  [[ ! -e "$work/planted.mark" ]] || fail "the planted module was loaded"
  folders=("$data"/web-process-module-*)
  [[ ${#folders[@]} -eq 1 && -d "${folders[0]}" && ! -L "${folders[0]}" ]] || fail "not one module folder: ${folders[*]}"
  [[ $(stat -c '%a %u' "${folders[0]}") == "700 $(id -u)" ]] || fail "the module folder is not private"
  [[ $(ls -A "${folders[0]}") == "vrl-page-bridge.so" ]] || fail "the module folder holds more than the module"
  if [[ -n "$theirs_before" ]]; then
    [[ $(ls -lnR "$work/theirs") == "$theirs_before" ]] || fail "the folder behind the link was changed"
  fi
  echo "ok: $state"
done
echo "PASS"
