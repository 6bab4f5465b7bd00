#!/usr/bin/env bash
# Sends a message with a 10 MiB body through the window (offscreen, clicked by QTest) and
# through quillmast-send to the same sink on loopback (bench/sink.cpp), then a 20 MiB body
# through the window, and reports the median time from the click (or the sender's start) to
# "Sending Complete!". Targets: the window takes at most 2 x quillmast-send's time, and
# doubling the body at most doubles the window's time. Exits 1 when a target is missed.
# Run by hand; CI does not run it.
# Usage: bash bench/window.sh [BUILD_DIR]    (default: build/release)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/deps.sh"
quillmast_install_packages "${quillmast_build_packages[@]}" python3 fonts-dejavu-core

work=$(mktemp -d "${TMPDIR:-/tmp}/quillmast-bench-XXXXXX")
source "$root/bench/sink.sh"
cleanup() {
    quillmast_stop_sink
    rm -rf "$work"
}
trap cleanup EXIT

build=${1:-$root/build/release}
cmake -S "$root" -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/build.log" &&
    cmake --build "$build" --target quillmast-window-bench quillmast-send quillmast-bench-sink \
        >>"$work/build.log" ||
    { cat "$work/build.log" >&2; exit 1; }
window_bench=$build/bench/quillmast-window-bench
sender=$build/send/quillmast-send
runs=15

# Bodies of ordinary text lines, the same every run.
/usr/bin/python3 - "$work" <<'PY'
import random
import sys

words = "the quick brown fox jumps over a lazy dog while quillmast sends its mail".split()
rng = random.Random(1)
for mib in (10, 20):
    size = mib * 1024 * 1024
    lines, total, number = [], 0, 0
    while total < size:
        line = f"{number:07d} " + " ".join(rng.choice(words) for _ in range(10)) + "\n"
        lines.append(line)
        total += len(line)
        number += 1
    with open(f"{sys.argv[1]}/body-{mib}.txt", "w") as out:
        out.write("".join(lines)[:size])
PY

quillmast_start_sink "$build/bench/quillmast-bench-sink" || exit 2

export QT_QPA_PLATFORM=offscreen
send_with_sender() {
    local start end
    start=$(date +%s%N)
    "$sender" --from sender@example.com --to recipient@example.org --subject 'Hi!' \
        --server "127.0.0.1:$port" --body-file "$work/body-10.txt" >"$work/sent" 2>>"$work/log"
    end=$(date +%s%N)
    [ "$(tail -n 1 "$work/sent")" = 'Sending Complete!' ] ||
        { echo "quillmast-send did not complete: $(tail -c 200 "$work/sent")" >&2; exit 1; }
    echo $(((end - start) / 1000000)) >>"$work/sender-10"
}
# Rounds of each kind in turn, so that whatever else the machine is doing weighs on all alike.
rounds=3
per_round=$((runs / rounds))
# Each window process clicks once more first, to warm up; that click is not counted.
click_through_window() { # BODY_FILE OUTPUT
    "$window_bench" "127.0.0.1:$port" "$1" $((per_round + 1)) >"$work/clicks" 2>>"$work/log"
    tail -n +2 "$work/clicks" >>"$2"
}
for _ in $(seq "$rounds"); do
    click_through_window "$work/body-10.txt" "$work/window-10"
    click_through_window "$work/body-20.txt" "$work/window-20"
    for _ in $(seq "$per_round"); do
        send_with_sender
    done
done

/usr/bin/python3 - "$work" "$((rounds * per_round))" <<'PY'
import statistics
import sys

work, runs = sys.argv[1], int(sys.argv[2])
def median(name):
    return statistics.median(int(line) for line in open(f"{work}/{name}"))
window_10, window_20, sender_10 = median("window-10"), median("window-20"), median("sender-10")
to_sender = window_10 / sender_10
doubling = window_20 / window_10
print(f"click to 'Sending Complete!', bench/sink.cpp on loopback, median of {runs} runs")
print(f"quillmast-send, 10 MiB body  {sender_10:6.0f} ms")
print(f"window,         10 MiB body  {window_10:6.0f} ms   {to_sender:.2f} x quillmast-send (target <= 2)")
print(f"window,         20 MiB body  {window_20:6.0f} ms   {doubling:.2f} x the 10 MiB time (target <= 2)")
met = to_sender <= 2 and doubling <= 2
print("targets " + ("met" if met else "MISSED"))
sys.exit(0 if met else 1)
PY
