# Sourced by the scripts that run the real window. Xvfb picks its own free display and names it
# on a descriptor, so scripts started side by side never race for one number. It never resets
# when its last client leaves: a program started in that moment would find no server.

# start_private_display WORK: starts Xvfb, sets xvfb_pid and exports DISPLAY; fails when no
# display came up.
start_private_display() {
  Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp -noreset 3>"$1/display-number" >/dev/null 2>&1 &
  xvfb_pid=$!
  local n=""
  for _ in $(seq 100); do
    n=$(cat "$1/display-number" 2>/dev/null || true)
    [[ -n "$n" ]] && break
    sleep 0.1
  done
  [[ -n "$n" ]] || return 1
  for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$n ]] && break; sleep 0.1; done
  export DISPLAY=":$n"
}

# use_private_home WORK: a home and XDG folders of the run's own, and no accessibility bus.
use_private_home() {
  export HOME="$1/home" XDG_DATA_HOME="$1/data" XDG_CONFIG_HOME="$1/config" XDG_CACHE_HOME="$1/cache" NO_AT_BRIDGE=1
  mkdir -p "$HOME"
}

# start_window_run: a window run's display and home, and the state log and page script the test
# build of the application writes and runs ($work/state.log, $work/page.js), its console on;
# calls the script's fail when no display came up.
start_window_run() {
  start_private_display "$work" || fail "no display came up"
  use_private_home "$work"
  export VRL_TEST_STATE_LOG="$work/state.log" VRL_TEST_PAGE_SCRIPT="$work/page.js" VRL_TEST_CONSOLE=1
}

# end_private_run: the exit step of a window run: ends its background jobs and its display, then
# removes its work folder ($work).
end_private_run() {
  for pid in $(jobs -p); do kill "$pid" 2>/dev/null || true; done
  [[ -n "${xvfb_pid:-}" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}

# wait_for PATTERN [SECONDS]: waits up to SECONDS (30 unless given) until the run's state log
# ($work/state.log) has a line matching PATTERN; calls the script's fail when the application
# ($app_pid) ends first or the time runs out.
wait_for() {
  for _ in $(seq $(( ${2:-30} * 10 ))); do
    grep -q -- "$1" "$work/state.log" 2>/dev/null && return 0
    kill -0 "$app_pid" 2>/dev/null || fail "the application ended while waiting for $1"
    sleep 0.1
  done
  fail "timed out waiting for $1"
}

# quit_through_the_page PID: chooses the quit menu item of the application PID (SIGUSR2), which a
# page script of the run confirms; calls the script's fail unless the process ends with status 0.
quit_through_the_page() {
  kill -USR2 "$1"
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  local status=0
  wait "$1" || status=$?
  [[ $status -eq 0 ]] || fail "the confirmed quit ended with status $status"
}
