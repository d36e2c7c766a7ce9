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
