#!/usr/bin/env bash
# Runs a window test program on a private Xvfb display of its own, then ends the display.
#   under_private_display.sh <program> [arguments...]
set -euo pipefail
. "$(dirname "$0")/../desktop/private_display.sh"
work=$(mktemp -d /tmp/vrl-agent-display-XXXXXX)
cleanup() {
  [[ -n "${xvfb_pid:-}" ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
start_private_display "$work" || { echo "no X display came up" >&2; exit 1; }
"$@"
