# Sourced by the tests that run the window on a real X server (Xvfb). The test defines fail,
# a scratch folder $work and an array pids of the processes its clean-up ends.

# Starts Xvfb on a display that the server picks itself (-displayfd), so that tests can run side
# by side, and exports DISPLAY.
start_xvfb() {
    Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
    pids+=($!)
    for _ in $(seq 100); do
        [ -s "$work/display" ] && DISPLAY=:$(cat "$work/display") xwininfo -root >/dev/null 2>&1 &&
            break
        sleep 0.1
    done
    DISPLAY=:$(cat "$work/display")
    export DISPLAY
    xwininfo -root >/dev/null || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
}

# Prints the id of the window named $1 once the X server shows it.
shown_window() {
    local window=""
    # Qt also gives its unmapped 1x1 client leader window the program's name; only the real
    # window has a class (WM_CLASS). A sanitized build, started on a busy machine with its
    # caches cold, may take many seconds to get there.
    for _ in $(seq 600); do
        window=$(xwininfo -root -tree 2>/dev/null |
            awk -v tag="\"$1\": (\"" 'index($0, tag) { print $1; exit }') || true
        [ -n "$window" ] && break
        sleep 0.1
    done
    # Whether the X server still answers tells a window that failed from a server that went.
    [ -n "$window" ] || fail "no window named $1 appeared; the X server on $DISPLAY $(
        xwininfo -root >/dev/null 2>&1 && echo answers || echo "no longer answers:
$(cat "$work/xvfb.log")")"
    # Qt names its window before it gives it its size and shows it: a slow start (a sanitized
    # build) can be caught in between, at 1x1.
    for _ in $(seq 200); do
        xwininfo -id "$window" 2>/dev/null | grep -q 'Map State: IsViewable' && break
        sleep 0.1
    done
    xwininfo -id "$window" | grep -q 'Map State: IsViewable' || fail "the window was never shown"
    echo "$window"
}
