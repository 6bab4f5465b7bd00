#!/usr/bin/env bash
# Sends one message with a 512 MiB attachment (base64, a part of its own) to the sink on
# loopback (bench/sink.cpp) with quillmast-send, and reports the peak resident memory and the wall time of each
# run, and the same for --dry-run into /dev/null. Target: peak memory under 64 MiB, whatever
# the attachment's size, since the file is read as the message goes out.
# Run by hand; CI does not run it.
# Usage: bash bench/attachment.sh [BUILD_DIR] [RUNS] [MIB]    (defaults: build/release, 3, 512)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/deps.sh"
quillmast_install_packages "${quillmast_build_packages[@]}" time

build=${1:-$root/build/release}
runs=${2:-3}
mib=${3:-512}
cmake -S "$root" -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target quillmast-send quillmast-bench-sink >/dev/null
ours=$build/send/quillmast-send

work=$(mktemp -d "${TMPDIR:-/tmp}/quillmast-bench-XXXXXX")
source "$root/bench/sink.sh"
cleanup() {
    quillmast_stop_sink
    rm -rf "$work"
}
trap cleanup EXIT
quillmast_start_sink "$build/bench/quillmast-bench-sink" || exit 2

# Octets that do not compress and hold every value, as a photograph or an archive would.
head -c "$((mib * 1024 * 1024))" /dev/urandom >"$work/attachment.bin"
limit_kib=$((64 * 1024))
met=1
measure() { # label, then the command; prints the peak memory and the wall time of each run
    local label=$1 run kib seconds
    shift
    for run in $(seq "$runs"); do
        /usr/bin/time -f '%M %e' -o "$work/usage" "$@" >/dev/null
        read -r kib seconds <"$work/usage"
        printf '| %s | %d | %s MiB | %s s |\n' "$label" "$run" \
            "$(awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }')" "$seconds"
        ((kib < limit_kib)) || met=0
    done
}

echo "Attachment of $mib MiB; peak memory target under 64 MiB"
echo "| run | # | peak memory | wall time |"
echo "|---|---|---|---|"
measure "send to the sink" "$ours" --from sender@example.com --to recipient@example.org \
    --subject Benchmark --body "The file is attached." --attach "$work/attachment.bin" \
    --server "127.0.0.1:$port" -q --suppress-data
measure "--dry-run" "$ours" --from sender@example.com --to recipient@example.org \
    --subject Benchmark --body "The file is attached." --attach "$work/attachment.bin" --dry-run
((met)) && echo "target met" || { echo "target missed"; exit 1; }
