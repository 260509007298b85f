#!/usr/bin/env bash
# The real executable under a private X server: the support view's export, clicked twice in the
# page, lands in the user's Downloads folder under the export's UTC date, the second time beside
# the first instead of over it; a blob the page did not make is not saved.
set -euo pipefail
app="$1"
work=$(mktemp -d /tmp/vrl-gtk-download-XXXXXX)
xvfb_pid=""
source "$(dirname "$0")/private_display.sh"
trap end_private_run EXIT
fail() { echo "FAIL: $*" >&2; ls -la "$work/home" "$work/home/Downloads" >&2 || true; grep -v dbus-daemon "$work/err" >&2 || true; exit 1; }

start_private_display "$work" || fail "no display came up"

use_private_home "$work"
export VRL_TEST_PAGE_SCRIPT="$work/page.js"
cat > "$work/page.js" <<'JS'
(async () => {
  const find = async (selector) => {
    for (let i = 0; i < 200; i++) {
      const el = document.querySelector(selector);
      if (el) return el;
      await new Promise((done) => setTimeout(done, 50));
    }
    throw new Error("missing " + selector);
  };
  (await find('[data-nav="audit"]')).click();
  const exportButton = await find('[data-name="exportReport"]');
  exportButton.click();
  await new Promise((done) => setTimeout(done, 1500));
  exportButton.click();
  await new Promise((done) => setTimeout(done, 1500));
  // Another origin's blob, as a frame of some other page would make it, is not saved.
  const link = document.createElement("a");
  link.href = "blob:https://example.invalid/00000000-0000-0000-0000-000000000000";
  link.download = "foreign.json";
  document.body.appendChild(link);
  link.click();
})();
JS

"$app" > "$work/out" 2> "$work/err" &
app_pid=$!
today=$(date -u +%F)
first="$HOME/Downloads/ventorel-diagnostics-$today.json"
second="$HOME/Downloads/ventorel-diagnostics-$today (1).json"
for _ in $(seq 300); do
  [[ -s "$second" ]] && break
  kill -0 "$app_pid" 2>/dev/null || fail "the application ended"
  sleep 0.1
done
[[ -s "$first" ]] || fail "no export at $first"
[[ -s "$second" ]] || fail "the second export is not beside the first"
for file in "$first" "$second"; do
  head -2 "$file" | grep -q '^  "exportedAt": "'"$today"'T' || fail "$file does not begin with the export time"
  grep -q '^  "events": \[' "$file" || fail "$file has no events"
done
sleep 1
[[ ! -e "$HOME/Downloads/foreign.json" ]] || fail "another origin's blob was saved"
[[ $(ls "$HOME/Downloads" | wc -l) -eq 2 ]] || fail "unexpected files in Downloads"
echo "PASS"
