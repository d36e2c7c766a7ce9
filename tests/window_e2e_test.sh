#!/usr/bin/env bash
# Drives the real Korvex window under Xvfb only through synthetic mouse and keyboard
# input: generates a one-minute tone through the "Generate Sine" dialog and the save
# dialog, opens it through the open dialog, analyses it, checks the tone with soxi and
# the error log's block, clears the log, then closes the window and expects exit code 0.
# Screenshots of every step land in the artifact folder.
# Usage: window_e2e_test.sh KORVEX-BINARY CLOSE-WINDOW-TOOL ARTIFACT-FOLDER
set -euo pipefail

[ $# = 3 ] || { echo "usage: $0 KORVEX-BINARY CLOSE-WINDOW-TOOL ARTIFACT-FOLDER" >&2; exit 2; }
app=$(realpath "$1") closer=$(realpath "$2") artifacts=$3
mkdir -p "$artifacts"
artifacts=$(realpath "$artifacts")
work=$(mktemp -d)
home="$work/home"
tone_folder="$home/tones"
tone="$tone_folder/tone.wav"
log="$home/.config/Korvex/errors.txt"
xvfb_pid="" app_pid=""
trap '[ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null; [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null; rm -rf "$work"' EXIT

fail()
{
    echo "FAIL: $*"
    import -window root "$artifacts/e2e-failure.png" 2>/dev/null || true
    echo "--- app output:"; cat "$work/app.log" 2>/dev/null || true
    [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null && [ "${app_status:-}" != running ] && print_app_state "$app_pid"
    exit 1
}

for tool in xdotool xwininfo xdpyinfo import soxi; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done

source "$(dirname "$0")/lib/private_display.sh"
start_private_display "$work" || fail "Xvfb did not start"

# Prints the id of the first visible window whose whole title matches REGEX, waiting up
# to SECONDS for it; prints nothing if none appears.
wait_for_window()
{
    local regex=$1 seconds=$2 id=""
    for _ in $(seq $(( seconds * 10 ))); do
        id=$(xdotool search --onlyvisible --name "$regex" 2>/dev/null | head -n 1 || true)
        [ -n "$id" ] && break
        sleep 0.1
    done
    echo "$id"
}

# Waits up to SECONDS until no visible window's title matches REGEX.
wait_until_gone()
{
    local regex=$1 seconds=$2
    for _ in $(seq $(( seconds * 10 ))); do
        xdotool search --onlyvisible --name "$regex" >/dev/null 2>&1 || return 0
        sleep 0.1
    done
    return 1
}

# Sets x, y, w, h to the window's absolute position and size.
read_geometry()
{
    local info
    info=$(xwininfo -id "$1")
    x=$(awk '/Absolute upper-left X:/ {print $4}' <<<"$info")
    y=$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$info")
    w=$(awk '/Width:/ {print $2}' <<<"$info")
    h=$(awk '/Height:/ {print $2}' <<<"$info")
}

# A left click at absolute screen coordinates.
click_at()
{
    xdotool mousemove "$1" "$2"
    sleep 0.2
    xdotool click 1
    sleep 0.4
}

# Replaces the text of the field under the given point: click, select all, type.
type_into()
{
    click_at "$1" "$2"
    xdotool key ctrl+a
    sleep 0.2
    xdotool type --delay 30 "$3"
    sleep 0.4
}

shot() { import -window root "$artifacts/e2e-$1.png" 2>/dev/null || fail "screenshot $1 failed"; }

mkdir -p "$tone_folder"
"$closer" --prepare
# Started in the work folder: the open dialog begins in the current folder.
(cd "$work" && HOME="$home" exec "$app") >"$work/app.log" 2>&1 &
app_pid=$!

window=$(wait_for_window '^Korvex$' 30)
[ -n "$window" ] || fail "no window titled Korvex appeared"
sleep 1   # let the first paint happen
read_geometry "$window"
[ "${w}x$h" = 420x280 ] || fail "window is ${w}x${h}, not 420x280"
win_x=$x win_y=$y
shot 01-start

# Buttons of the main window, centres in component coordinates (x 20..120).
click_main_button()
{
    local centre_y
    case $1 in
        open)     centre_y=32 ;;
        analyze)  centre_y=62 ;;
        clearLog) centre_y=162 ;;
        generate) centre_y=212 ;;
    esac
    click_at $(( win_x + 70 )) $(( win_y + centre_y ))
}

#------------------------------------------------------------------------------
# Generator settings: only the duration changes, from 60 to 1 minute. The dialog's
# fields and buttons sit at fixed distances from its bottom edge; its width and the
# message above them vary with the text.
click_main_button generate
settings=$(wait_for_window '^Generate Sine File$' 30)
[ -n "$settings" ] || fail "the Generate Sine File dialog did not appear"
sleep 0.5
read_geometry "$settings"
type_into $(( x + w / 2 )) $(( y + h - 179 )) 1   # "Duration [min]"
shot 02-generator-dialog
click_at $(( x + w / 2 - 52 )) $(( y + h - 41 ))   # "Go"

# The save dialog: a full path in its filename box, then "Save" (bottom right).
save_dialog=$(wait_for_window '^Select target file$' 30)
[ -n "$save_dialog" ] || fail "the save dialog did not appear after Go"
sleep 0.5
read_geometry "$save_dialog"
type_into $(( x + w / 2 )) $(( y + h - 63 )) "$tone"
shot 03-save-dialog
click_at $(( x + w - 55 )) $(( y + h - 24 ))
shot 04-generating
wait_until_gone '^Select target file$' 30 || fail "the save dialog did not close after Save"
wait_until_gone '^Generate Sine File$' 30 || fail "the generator dialog stayed open"

# The WAV header gets its length only when the finished generator is deleted, which
# the window does when it reports "Sine file generation done!"; until then soxi
# reads 0 samples.
samples=0
for _ in $(seq 600); do
    samples=$(soxi -s "$tone" 2>/dev/null || echo 0)
    [ "$samples" != 0 ] && break
    sleep 0.1
done
[ -f "$tone" ] || fail "no tone file at $tone"
[ "$samples" != 0 ] || fail "the tone file's header was never completed"
sleep 0.5
shot 05-generation-done
[ "$(soxi -c "$tone")" = 1 ] || fail "tone has $(soxi -c "$tone") channels, not 1"
[ "$(soxi -r "$tone")" = 44100 ] || fail "tone rate is $(soxi -r "$tone"), not 44100"
[ "$(soxi -b "$tone")" = 16 ] || fail "tone has $(soxi -b "$tone") bits, not 16"
[ "$(soxi -s "$tone")" = 2646000 ] || fail "tone has $(soxi -s "$tone") samples, not 60 s at 44100 Hz"

#------------------------------------------------------------------------------
# The open dialog's filename box is read-only (it allows several files), so the
# folder goes into its path box, then the file's row (the only entry) is clicked
# and "Open" pressed.
click_main_button open
open_dialog=$(wait_for_window '^Select a Wave file to check\.\.\.$' 30)
[ -n "$open_dialog" ] || fail "the open dialog did not appear"
sleep 0.5
read_geometry "$open_dialog"
type_into $(( x + 100 )) $(( y + 61 )) "$tone_folder"
xdotool key Return
sleep 1
click_at $(( x + w / 2 )) $(( y + 94 ))   # the first row of the file list
shot 06-open-dialog
click_at $(( x + w - 55 )) $(( y + h - 24 ))
wait_until_gone '^Select a Wave file to check\.\.\.$' 30 || fail "the open dialog did not close after Open"

#------------------------------------------------------------------------------
click_main_button analyze
hyphens=$(printf -- '-%.0s' $(seq 37))
for _ in $(seq 600); do
    grep -qx -e "$hyphens"$'\r' "$log" 2>/dev/null && break
    sleep 0.1
done
grep -qx -e "$hyphens"$'\r' "$log" 2>/dev/null || fail "no finished file block in the log: $(cat -A "$log" 2>/dev/null)"
sleep 1.5   # the labels follow at the window's next timer tick
import -window "$window" "$artifacts/window-after-analysis.png" 2>/dev/null || fail "window screenshot failed"
shot 07-after-analysis

# The whole log: the start line, then this file's block, every line ending in CR LF.
# Values that depend on the scan's arithmetic are only held to their range.
expected=(
    '^Korvex error log started at .*'
    '^$'
    "^New File: tone\.wav -{20}\$"
    '^Length: 00:01:00\.000$'
    '^Start of signal: 00:00:00\.000$'
    '^End of signal: 00:00:59\.9[0-9]{2}$'
    '^Samplerate: 44100$'
    '^Sine freq: 200$'
    '^Peak value: 0\.89[0-9]*$'
    '^Set sensitivity: 0\.990099$'
    '^Allowed sample difference: 0\.02[0-9]*$'
    '^$'
    '^List of errors:$'
    '^Position       Sample difference$'
    '^$'
    '^No Errors! :-\)$'
    "^-{37}\$"
    '^$'
)
mapfile -t lines <"$log"
[ "${#lines[@]}" = "${#expected[@]}" ] || fail "log has ${#lines[@]} lines, not ${#expected[@]}: $(cat -A "$log")"
for i in "${!expected[@]}"; do
    line=${lines[$i]}
    [ "${line: -1}" = $'\r' ] || fail "log line $(( i + 1 )) does not end in CR LF: $(cat -A "$log")"
    [[ ${line%$'\r'} =~ ${expected[$i]} ]] || fail "log line $(( i + 1 )) is '${line%$'\r'}', expected /${expected[$i]}/"
done

#------------------------------------------------------------------------------
click_main_button clearLog
for _ in $(seq 100); do
    [ -e "$log" ] || break
    sleep 0.1
done
[ -e "$log" ] && fail "the log still exists after Clear Log"
shot 08-after-clear-log

close_window_like_its_button "$closer" "$window" "$app_pid"
[ "$app_status" = running ] && fail "the app did not quit after its window was closed"
app_pid=""
[ "$app_status" = 0 ] || fail "exit code $app_status"
echo "window end-to-end test passed (tone generated, opened, analysed without errors, log cleared, exit 0)"
