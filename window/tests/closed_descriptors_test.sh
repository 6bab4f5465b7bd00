#!/usr/bin/env bash
# Starts a program with standard input, output and error closed and checks that once Qt is up,
# descriptors 0, 1 and 2 stand on /dev/null: none of them went to Qt's event descriptor, a
# socket or a file, which would then get whatever the program writes to its standard output.
# Usage: closed_descriptors_test.sh PROGRAM [ARGUMENT...]
set -euo pipefail
program=$1
shift
pid=""
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT
fail() {
    echo "$*" >&2
    exit 1
}

QT_QPA_PLATFORM=offscreen "$program" "$@" <&- >&- 2>&- &
pid=$!
# Qt's event dispatcher opens an eventfd as the application object is made.
up=""
for _ in $(seq 200); do
    if find "/proc/$pid/fd" -mindepth 1 -printf '%l\n' 2>/dev/null | grep -q 'eventfd'; then
        up=yes
        break
    fi
    kill -0 "$pid" 2>/dev/null || fail "$(basename "$program") ended before Qt was up"
    sleep 0.05
done
[ -n "$up" ] || fail "$(basename "$program") never opened Qt's event descriptor"
for descriptor in 0 1 2; do
    target=$(readlink "/proc/$pid/fd/$descriptor" || echo closed)
    [ "$target" = /dev/null ] || fail "descriptor $descriptor of $(basename "$program") is $target"
done
echo "$(basename "$program"): descriptors 0, 1 and 2 on /dev/null"
