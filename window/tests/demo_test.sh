#!/usr/bin/env bash
# The demo without a display: scripts/demo.sh runs a stand-in for the window that sends one
# message with quillmast-send to the server text it is given, as a click on Send would. The
# demo's server must print that message, and must be gone once the stand-in has ended; and a
# server whose demo was killed outright must stop by itself.
# Usage: demo_test.sh SOURCE_DIR QUILLMAST_SEND
set -euo pipefail
source_dir=$1
sender=$2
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
# Whether something accepts connections on 127.0.0.1:$1.
listening() {
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

cat >"$work/window" <<STAND_IN
#!/usr/bin/env bash
set -euo pipefail
[ "\$1" = --server ] || exit 2
printf '%s\n' "\$2" >"$work/server"
"$sender" --server "\$2" --from demo@example.com --to you@example.org --subject 'Demo' \
    --body \$'Привет\n.a line that starts with a dot'
STAND_IN
chmod +x "$work/window"

# A proxy in the caller's environment cannot reach the demo's server on loopback: the demo
# leaves it out.
ALL_PROXY=socks5://127.0.0.1:1 timeout 60 bash "$source_dir/scripts/demo.sh" "$work/window" \
    >"$work/out" 2>"$work/err" ||
    fail "the demo failed: $(cat "$work/err" "$work/out")"
server=$(cat "$work/server")
[[ $server =~ ^127\.0\.0\.1:([0-9]+)$ ]] || fail "the window was given --server $server"
port=${BASH_REMATCH[1]}
grep -qF "A test SMTP server on $server" "$work/err" || fail "the demo did not say where: $(cat "$work/err")"
grep -qxF 'Sending Complete!' "$work/out" || fail "the message was not sent: $(cat "$work/out")"
# What the server printed, between its two marks: the message as it came, dot-stuffing undone.
sed -n '/^--- message 1, from <demo@example.com> to <you@example.org>:$/,/^--- end of message 1$/p' \
    "$work/out" >"$work/printed"
grep -qx 'SUBJECT: Demo' "$work/printed" || fail "the server printed: $(cat "$work/printed")"
grep -qx 'Привет' "$work/printed" || fail "the body was not printed: $(cat "$work/printed")"
grep -qx '.a line that starts with a dot' "$work/printed" ||
    fail "the dotted line was not printed as written: $(cat "$work/printed")"
! listening "$port" || fail "the demo's server still listens on $server after the window closed"

# Killed outright, the demo runs no clean-up; its server sees that it is gone and stops.
bash -c '/usr/bin/python3 "$1" --port-file "$2" & wait' demo "$source_dir/scripts/demo_sink.py" \
    "$work/port" &
parent=$!
pids+=("$parent")
for _ in $(seq 100); do
    [ -s "$work/port" ] && break
    sleep 0.1
done
port=$(cat "$work/port")
listening "$port" || fail "the demo's server does not listen on port $port"
kill -KILL "$parent"
wait "$parent" 2>/dev/null || true
for _ in $(seq 100); do
    listening "$port" || break
    sleep 0.1
done
! listening "$port" || fail "the demo's server outlived its demo"
echo "demo: the message printed, the server gone with the window"
