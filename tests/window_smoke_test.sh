#!/usr/bin/env bash
# Starts the real Korvex window under Xvfb with a temporary home folder, checks the
# window and the fresh error log, takes a screenshot, closes the window like its
# close button does and expects exit code 0.
# Usage: window_smoke_test.sh KORVEX-BINARY CLOSE-WINDOW-TOOL ARTIFACT-FOLDER
set -euo pipefail

app=$1 closer=$2 artifacts=$3
mkdir -p "$artifacts"
work=$(mktemp -d)
xvfb_pid=""
trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null; rm -rf "$work"' EXIT

source "$(dirname "$0")/lib/private_display.sh"
start_private_display "$work" || { echo "FAIL: Xvfb did not start"; exit 1; }

"$closer" --prepare
HOME="$work/home" "$app" >"$work/app.log" 2>&1 &
app_pid=$!

window=""
for _ in $(seq 150); do
    window=$(xdotool search --onlyvisible --name '^Korvex$' 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    sleep 0.1
done

fail()
{
    echo "FAIL: $*"
    cat "$work/app.log"
    kill -0 "$app_pid" 2>/dev/null && [ "$app_status" != running ] && print_app_state "$app_pid"
    kill "$app_pid" 2>/dev/null || true
    exit 1
}
app_status=""

[ -n "$window" ] || fail "no window titled Korvex appeared"
sleep 1   # let the first paint happen

geometry=$(xwininfo -id "$window")
width=$(awk '/Width:/ {print $2}' <<<"$geometry")
height=$(awk '/Height:/ {print $2}' <<<"$geometry")
[ "$width" = 420 ] && [ "$height" = 280 ] || fail "window is ${width}x${height}, not 420x280"

log="$work/home/.config/Korvex/errors.txt"
[ -f "$log" ] || fail "no error log at $log"
grep -qaE '^Korvex error log started at [0-9]{1,2} [A-Z][a-z]{2} [0-9]{4} [0-9]{1,2}:[0-9]{2}:[0-9]{2}'$'\r''$' "$log" \
    || fail "log header line: $(cat -A "$log")"

import -window root "$artifacts/window-start.png" 2>/dev/null || true
import -window "$window" "$artifacts/window-start-content.png" 2>/dev/null || true

close_window_like_its_button "$closer" "$window" "$app_pid"
[ "$app_status" = running ] && fail "the app did not quit after its window was closed"
[ "$app_status" = 0 ] || fail "exit code $app_status"
echo "window smoke test passed (${width}x${height}, log header present, exit 0)"
