#!/usr/bin/env bash
# Starts the real Korvex window under Xvfb with a temporary home folder, checks the
# window and the fresh error log, takes a screenshot, closes the window like its
# close button does and expects exit code 0.
# Usage: window_smoke_test.sh KORVEX-BINARY CLOSE-WINDOW-TOOL ARTIFACT-FOLDER
set -euo pipefail

app=$1 closer=$2 artifacts=$3
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'kill $xvfb_pid 2>/dev/null || true; rm -rf "$work"' EXIT

# A free display number for this run.
display_number=$(( 90 + RANDOM % 400 ))
while [ -e "/tmp/.X11-unix/X$display_number" ] || [ -e "/tmp/.X$display_number-lock" ]; do
    display_number=$(( display_number + 1 ))
done
export DISPLAY=":$display_number"
Xvfb "$DISPLAY" -screen 0 1024x768x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb_pid=$!

for _ in $(seq 100); do
    xdpyinfo >/dev/null 2>&1 && break
    sleep 0.1
done

"$closer" --prepare
HOME="$work/home" "$app" >"$work/app.log" 2>&1 &
app_pid=$!

window=""
for _ in $(seq 150); do
    window=$(xdotool search --onlyvisible --name '^Korvex$' 2>/dev/null | head -n 1 || true)
    [ -n "$window" ] && break
    sleep 0.1
done

fail() { echo "FAIL: $*"; cat "$work/app.log"; kill "$app_pid" 2>/dev/null || true; exit 1; }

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

"$closer" "$window"

for _ in $(seq 100); do
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$app_pid" 2>/dev/null && fail "the app did not quit after its window was closed"

set +e
wait "$app_pid"
status=$?
set -e
[ "$status" = 0 ] || fail "exit code $status"
echo "window smoke test passed (${width}x${height}, log header present, exit 0)"
