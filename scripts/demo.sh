#!/usr/bin/env bash
# Opens the window with its server box pointing at a local SMTP server that prints here each
# message it takes, so that a click on Send shows a whole exchange with no network. Closing the
# window stops the server. scripts/run.sh --demo builds the window and runs this.
# Usage: scripts/demo.sh QUILLMAST [WINDOW OPTIONS...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
window=$1
shift
work=$(mktemp -d)
sink=""
window_pid=""
cleanup() {
    for pid in $window_pid $sink; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

/usr/bin/python3 "$root/scripts/demo_sink.py" --port-file "$work/port" &
sink=$!
for _ in $(seq 100); do
    [ -s "$work/port" ] && break
    kill -0 "$sink" 2>/dev/null || { echo "the demo's SMTP server did not start" >&2; exit 1; }
    sleep 0.1
done
[ -s "$work/port" ] || { echo "the demo's SMTP server did not start in time" >&2; exit 1; }
server=127.0.0.1:$(cat "$work/port")

echo "A test SMTP server on $server prints here each message it takes." >&2
echo "Click Send (Послать) in the window; close the window to stop." >&2
# In the background, so that a signal to this script stops the window as well as the server.
# The server is on this machine's loopback, which a proxy the environment names cannot reach.
env -u ALL_PROXY -u all_proxy "$window" --server "$server" "$@" &
window_pid=$!
wait "$window_pid"
