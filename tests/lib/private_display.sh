# Sourced by the real-window tests. start_private_display WORK-FOLDER starts an Xvfb
# on a display number it picks itself (-displayfd), keeping its atoms for the whole
# run (-noreset), and sets DISPLAY and xvfb_pid. Returns non-zero if it does not come up.
start_private_display()
{
    local number_file="$1/display-number"
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$number_file" >/dev/null 2>&1 &
    xvfb_pid=$!

    for _ in $(seq 100); do
        [ -s "$number_file" ] && break
        sleep 0.1
    done

    [ -s "$number_file" ] || return 1
    export DISPLAY=":$(head -n 1 "$number_file")"

    for _ in $(seq 100); do
        xdpyinfo >/dev/null 2>&1 && return 0
        sleep 0.1
    done

    return 1
}

# close_window_like_its_button CLOSER WINDOW-ID APP-PID closes the window as a window
# manager's close button does, waits up to 30 s for the app to end and sets app_status
# to its exit code, or to "running" when it is still there. Call it from the shell that
# started the app, not from a subshell.
close_window_like_its_button()
{
    "$1" "$2"

    for _ in $(seq 300); do
        kill -0 "$3" 2>/dev/null || break
        sleep 0.1
    done

    if kill -0 "$3" 2>/dev/null; then
        app_status=running
        print_app_state "$3"
        return
    fi

    app_status=0
    wait "$3" || app_status=$?
}

# print_app_state PID prints what a program that should have ended is doing: its state,
# the kernel function each thread waits in, every thread's stack (gdb in batch mode)
# and the windows on the display, so a failure can be read from the test log alone.
print_app_state()
{
    local pid=$1 task
    echo "--- state of process $pid: $(awk '/^State:/ {print $2, $3}' "/proc/$pid/status" 2>/dev/null)"

    for task in /proc/"$pid"/task/*; do
        echo "thread $(basename "$task") $(cat "$task/comm" 2>/dev/null): waits in $(cat "$task/wchan" 2>/dev/null)"
    done

    if command -v gdb >/dev/null; then
        echo "--- stacks:"
        timeout 60 gdb -p "$pid" -batch -nx -q -ex 'set pagination off' -ex 'thread apply all bt 30' 2>&1 \
            | grep -v '^\[New LWP\|^warning: \|^Download' || true
    fi

    echo "--- windows:"
    xwininfo -root -tree 2>/dev/null | grep -v 'has no name' | head -n 40 || true
}
