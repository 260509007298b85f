#!/usr/bin/env bash
# Usage: no_test_seams.sh "RELEASE_OBJECT;..." "TEST_LIBRARY;..."
# Every name below must be missing from the release objects and present in the test libraries
# (so the check cannot pass by looking at the wrong files).
set -euo pipefail
IFS=';' read -r -a release <<< "$1"
IFS=';' read -r -a tests <<< "$2"
names=(VRL_URL_OPENER VRL_SECRET_KEY_DIR VRL_TEST_STATE_LOG VRL_TEST_PAGE_SCRIPT VRL_TEST_CONSOLE VRL_TEST_CLOCK_FILE)
status=0
for name in "${names[@]}"; do
  for file in "${release[@]}"; do
    if grep -q -a -- "$name" "$file"; then echo "FAIL: $name is in the release compile of $(basename "$file")"; status=1; fi
  done
  found=no
  for file in "${tests[@]}"; do grep -q -a -- "$name" "$file" && found=yes; done
  if [[ $found == no ]]; then echo "FAIL: $name is not in the test build either"; status=1; fi
done
[[ $status -eq 0 ]] && echo "PASS"
exit $status
