#!/usr/bin/env bash
# Load benchmark, run by hand (not by CI): quillmast-send sends messages one after another to
# the benchmarks' sink on loopback (bench/sink.cpp), then one process runs exchanges one after
# another through the exchange and the real socket. Reports messages per second, and the open
# file descriptors and resident memory of the first hundred against the last, which must not
# grow.
#
# Usage: bench/load.sh [SEND_RUNS] [LOOP_EXCHANGES]     (defaults 1000 and 200)
# Environment: QUILLMAST_LOAD_BUILD (build directory, default build/release).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
runs=${1:-1000}
exchanges=${2:-200}
build=${QUILLMAST_LOAD_BUILD:-$root/build/release}

source "$root/scripts/deps.sh"
quillmast_install_packages "${quillmast_build_packages[@]}" time python3

echo "== build (in $build)" >&2
cmake -S "$root" -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target quillmast-exchange-loop quillmast-send quillmast-bench-sink \
    >/dev/null
send=$build/send/quillmast-send
loop=$build/bench/quillmast-exchange-loop

scratch=$(mktemp -d)
source "$root/bench/sink.sh"
cleanup() {
    quillmast_stop_sink
    rm -rf "$scratch"
}
trap cleanup EXIT
quillmast_start_sink "$build/bench/quillmast-bench-sink" || exit 2

fds_of() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l; }
rss_of() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

echo "== $runs runs of quillmast-send to the sink on 127.0.0.1:$port" >&2
failed=0
: >"$scratch/peaks"
printf '%-8s %-14s %-14s\n' "after" "sink open fds" "sink RSS KiB" >"$scratch/sink"
start=$(date +%s%N)
for i in $(seq "$runs"); do
    if ! /usr/bin/time -f %M -a -o "$scratch/peaks" "$send" --from load@example.com \
        --to sink@example.org --subject "load $i" --server "127.0.0.1:$port" \
        --body "Message $i of the load test." >/dev/null 2>"$scratch/stderr"; then
        failed=$((failed + 1))
        [ "$failed" -eq 1 ] && cp "$scratch/stderr" "$scratch/first-failure"
    fi
    if [ $((i % 100)) -eq 0 ] || [ "$i" -eq 1 ]; then
        printf '%-8s %-14s %-14s\n' "$i" "$(fds_of "$sink_pid")" "$(rss_of "$sink_pid")" \
            >>"$scratch/sink"
    fi
done
end=$(date +%s%N)

# Mean and maximum of the peak resident memory of runs FROM to TO.
peak_stats() {
    sed -n "$1,$2p" "$scratch/peaks" |
        awk '{ sum += $1; if ($1 > max) max = $1 } END { printf "mean %.0f KiB, max %d KiB", sum / NR, max }'
}
block=$((runs < 100 ? runs : 100))
awk -v runs="$runs" -v ns=$((end - start)) 'BEGIN {
    printf "quillmast-send: %d messages in %.1f s, %.0f a second (each a process of its own, timed with /usr/bin/time)\n",
        runs, ns / 1e9, runs / (ns / 1e9) }'
echo "peak RSS of each run: first $block: $(peak_stats 1 "$block"); last $block: $(peak_stats $((runs - block + 1)) "$runs")"
echo "the sink's listening process, sampled as the runs went on:"
sed 's/^/  /' "$scratch/sink"
if [ "$failed" -gt 0 ]; then
    echo "load: $failed of $runs runs failed; the first said:" >&2
    cat "$scratch/first-failure" >&2
fi

echo "== $exchanges exchanges in one process through Form1 and the real socket" >&2
loop_status=0
"$loop" --server "127.0.0.1:$port" --count "$exchanges" || loop_status=$?

[ "$failed" -eq 0 ] && [ "$loop_status" -eq 0 ]
