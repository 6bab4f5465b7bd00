#!/usr/bin/env bash
# The demo as a user sees it, on a real X server (Xvfb): scripts/demo.sh opens the window with
# its server box pointing at the demo's server; a click on Send, made through the X server as a
# mouse would, ends in the server printing the window's message; once the window's process has
# ended, the demo stops its server and ends too.
# Usage: demo_xvfb_test.sh SOURCE_DIR QUILLMAST
set -euo pipefail
source_dir=$1
program=$2
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "$*" >&2
    exit 1
}
command -v xdotool >/dev/null || fail "xdotool is missing (scripts/deps.sh installs it)"
source "$(dirname "${BASH_SOURCE[0]}")/xvfb_helpers.sh"

start_xvfb
QT_QPA_PLATFORM=xcb bash "$source_dir/scripts/demo.sh" "$program" >"$work/out" 2>"$work/err" &
demo=$!
pids+=("$demo")
window=$(shown_window Quillmast) || fail "the demo said: $(cat "$work/err")"
server=$(sed -n 's/^A test SMTP server on \(127\.0\.0\.1:[0-9]*\) prints.*/\1/p' "$work/err")
[ -n "$server" ] || fail "the demo did not say where its server is: $(cat "$work/err")"

# The middle of Send, in the window's pixels (its place in the design, in twips, over 15).
xdotool mousemove --window "$window" 376 269 click 1
for _ in $(seq 300); do
    grep -qx -- '--- end of message 1' "$work/out" && break
    sleep 0.1
done
grep -qx -- '--- message 1, from <sender@example.com> to <recipient@example.org>:' "$work/out" ||
    fail "the server printed no message from the window: $(cat "$work/out" "$work/err")"
grep -qx 'SUBJECT: Hi!' "$work/out" || fail "the server printed: $(cat "$work/out")"
grep -qx 'Пока не тянет аттачи' "$work/out" || fail "the body was not printed: $(cat "$work/out")"

# Without a window manager nothing closes the window as a user would; its process is ended.
window_pid=$(xprop -id "$window" _NET_WM_PID | awk '{ print $3 }')
[[ $window_pid =~ ^[0-9]+$ ]] || fail "the window names no process: $window_pid"
kill "$window_pid"
for _ in $(seq 100); do
    kill -0 "$demo" 2>/dev/null || break
    sleep 0.1
done
! kill -0 "$demo" 2>/dev/null || fail "the demo goes on after its window has gone"
! (exec 3<>"/dev/tcp/${server%:*}/${server##*:}") 2>/dev/null ||
    fail "the demo's server still listens on $server"
echo "demo on Xvfb: Send in the window, the message printed, the server gone with the window"
