#!/usr/bin/env bash
# Starts the real Korvex window again and again while busy loops keep every core loaded,
# each time as on a fresh desktop: a new Xvfb, a new openbox, the app started once the
# window manager answers. Two seconds after the window shows, it must be 420 x 280.
# Usage: window_launch_test.sh KORVEX-BINARY ARTIFACT-FOLDER [LAUNCHES]
# LAUNCHES defaults to 20, or to 100 with KORVEX_LONG_LAUNCH_TEST=1.
set -euo pipefail

[ $# = 2 ] || [ $# = 3 ] || { echo "usage: $0 KORVEX-BINARY ARTIFACT-FOLDER [LAUNCHES]" >&2; exit 2; }
default_launches=20
[ "${KORVEX_LONG_LAUNCH_TEST:-0}" = 1 ] && default_launches=100
app=$(realpath "$1") artifacts=$2 launches=${3:-$default_launches}
mkdir -p "$artifacts"

for tool in Xvfb openbox xdotool xwininfo xprop xdpyinfo xev; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed"; exit 1; }
done

source "$(dirname "$0")/lib/private_display.sh"

busy_pids=() work="" xvfb_pid="" wm_pid="" app_pid=""

# Ends what one launch started, by process id, the app first.
end_launch()
{
    local pid
    for pid in $app_pid $wm_pid $xvfb_pid; do
        kill "$pid" 2>/dev/null || continue
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -9 "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    app_pid="" wm_pid="" xvfb_pid=""
    [ -z "$work" ] || rm -rf "$work"
    work=""
}

trap 'end_launch; [ ${#busy_pids[@]} = 0 ] || kill "${busy_pids[@]}" 2>/dev/null' EXIT

for _ in $(seq "$(nproc)"); do
    sh -c 'while :; do :; done' &
    busy_pids+=($!)
done

# Returns once the window manager manages a window. openbox announces itself before it
# handles requests, and a window mapped in between is never shown, so a probe window
# must make it into the client list first.
wait_for_window_manager()
{
    local probe
    for _ in $(seq 10); do
        xev -name korvex-probe >/dev/null 2>&1 &
        probe=$!
        for _ in $(seq 20); do
            if timeout 10 xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -q '0x'; then
                kill "$probe"; wait "$probe" 2>/dev/null || true
                return 0
            fi
            sleep 0.1
        done
        kill "$probe"; wait "$probe" 2>/dev/null || true
    done
    return 1
}

# Prints the id of the visible window titled Korvex, waiting up to 30 s for it.
wait_for_korvex()
{
    local id=""
    for _ in $(seq 300); do
        id=$(timeout 10 xdotool search --onlyvisible --name '^Korvex$' 2>/dev/null | head -n 1 || true)
        [ -n "$id" ] && break
        sleep 0.1
    done
    echo "$id"
}

failures=0
started=$(date +%s)

for launch in $(seq "$launches"); do
    work=$(mktemp -d)
    start_private_display "$work" || { echo "FAIL: Xvfb did not start"; exit 1; }

    HOME="$work/home" openbox --sm-disable >/dev/null 2>&1 &
    wm_pid=$!

    wait_for_window_manager || { echo "FAIL: openbox manages no window"; exit 1; }

    HOME="$work/home" "$app" >"$work/app.log" 2>&1 &
    app_pid=$!

    window=$(wait_for_korvex)
    if [ -z "$window" ]; then
        echo "launch $launch: no window titled Korvex appeared"
        cat "$work/app.log"
        failures=$((failures + 1))
        end_launch
        continue
    fi

    sleep 2
    geometry=$(timeout 10 xwininfo -id "$window" | awk '/Width:/ {w = $2} /Height:/ {h = $2} END {print w "x" h}' || true)

    if [ "$geometry" != 420x280 ]; then
        echo "launch $launch: the window is $geometry, not 420x280"
        timeout 10 xprop -id "$window" WM_NORMAL_HINTS || true
        import -window root "$artifacts/window-launch-$launch.png" 2>/dev/null || true
        failures=$((failures + 1))
    fi

    end_launch
done

echo "$launches launches under load in $(( $(date +%s) - started )) s: $failures failed"
[ "$failures" = 0 ]
