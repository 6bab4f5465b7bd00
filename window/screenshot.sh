#!/usr/bin/env bash
# Starts quillmast in a virtual X server and saves a picture of its window.
# Usage: window/screenshot.sh [QUILLMAST [OUTPUT.png]]
# Defaults: build/release/window/quillmast, docs/window.png.
set -euo pipefail

# The second half runs inside the X server: it starts a window manager, so that the picture
# shows the caption and the title bar's buttons too, waits for the window, takes its picture
# with its frame and closes the program.
if [ "${1:-}" = --inside-x ]; then
    program=$2 output=$3 window=""
    icewm &
    manager=$!
    for _ in $(seq 100); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
        sleep 0.1
    done
    QT_QPA_PLATFORM=xcb "$program" &
    pid=$!
    for _ in $(seq 100); do
        window=$(xwininfo -name Quillmast 2>/dev/null | awk '/Window id:/ { print $4 }') || true
        [ -n "$window" ] && break
        sleep 0.1
    done
    if [ -z "$window" ]; then
        kill "$pid"
        echo "the window did not appear" >&2
        exit 1
    fi
    sleep 3 # let it finish drawing
    import -frame -window "$window" "$output"
    kill "$pid" "$manager"
    wait "$pid" "$manager" || true
    exit 0
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
program=$(realpath "${1:-$root/build/release/window/quillmast}")
output=$(realpath -m "${2:-$root/docs/window.png}")
source "$root/scripts/deps.sh"
quillmast_install_packages xvfb xauth x11-utils imagemagick icewm fonts-dejavu-core
[ -x "$program" ] || { echo "no program at $program; build it first (scripts/run.sh)" >&2; exit 1; }
mkdir -p "$(dirname "$output")"
xvfb-run --auto-servernum --server-args="-screen 0 800x600x24" \
    bash "${BASH_SOURCE[0]}" --inside-x "$program" "$output"
echo "saved $output" >&2
