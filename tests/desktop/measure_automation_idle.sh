#!/usr/bin/env bash
# Measures the cost of the page idle in the background with automatic execution on (not a test):
# after one automatic run in the real window (gtk_automatic_run_e2e.sh), signed in, connected and
# scheduled, the hidden application is left alone and each of its processes (main, web, network)
# is measured over the given seconds: CPU time and resident memory.
# Usage: measure_automation_idle.sh <vrl-desktop-test-profile> <fake_ib_gateway> [seconds]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export MEASURE_IDLE_SECONDS="${3:-60}"
exec unshare -rn sh -c 'ip link set lo up && exec bash "$0" "$1" "$2" "$3"' \
  "$here/gtk_automatic_run_e2e.sh" "$1" "$2" "$(command -v node)"
