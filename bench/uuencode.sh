#!/usr/bin/env bash
# Times quillmast-uuencode against sharutils' uuencode on one file of 100 MiB of random bytes,
# output to /dev/null, and reports each one's median wall time, the ratio of the two and each
# one's peak resident memory. Target: at most a third of uuencode's time, under 16 MiB of memory.
# Exits 1 when the target is missed. Run by hand; CI does not run it.
# Usage: bash bench/uuencode.sh [BUILD_DIR]    (default: build/release)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/deps.sh"
quillmast_install_packages "${quillmast_build_packages[@]}" sharutils hyperfine time python3

build=${1:-$root/build/release}
cmake -S "$root" -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target quillmast-uuencode >/dev/null
ours=$build/uuencode/quillmast-uuencode
theirs=/usr/bin/uuencode

work=$(mktemp -d "${TMPDIR:-/tmp}/quillmast-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
input=$work/random.bin
head -c $((100 * 1024 * 1024)) /dev/urandom >"$input"

# Both read the file and write all of their text; neither gets a head start from the page cache,
# as the warm-up runs put the file there for both.
ours_command="$(printf '%q %q' "$ours" "$input")"
theirs_command="$(printf '%q %q random.bin' "$theirs" "$input")"
hyperfine --shell=none --warmup 3 --runs 20 --output=null --style=basic \
    --export-json "$work/times.json" \
    --command-name quillmast-uuencode "$ours_command" \
    --command-name uuencode "$theirs_command" >&2

peak_kib() { # the highest peak resident memory of three runs, in KiB
    local most=0 run kib
    for run in 1 2 3; do
        /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null
        kib=$(<"$work/rss")
        ((kib > most)) && most=$kib
    done
    echo "$most"
}
ours_kib=$(peak_kib "$ours" "$input")
theirs_kib=$(peak_kib "$theirs" "$input" random.bin)

/usr/bin/python3 - "$work/times.json" "$ours_kib" "$theirs_kib" <<'PY'
import json
import sys

times = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
ours_kib, theirs_kib = int(sys.argv[2]), int(sys.argv[3])
ratio = times["quillmast-uuencode"] / times["uuencode"]
print("100 MiB of random bytes, output to /dev/null, median of 20 runs")
print(f"quillmast-uuencode  {times['quillmast-uuencode'] * 1000:7.1f} ms  "
      f"peak {ours_kib / 1024:5.1f} MiB")
print(f"uuencode (sharutils) {times['uuencode'] * 1000:6.1f} ms  peak {theirs_kib / 1024:5.1f} MiB")
met = ratio <= 1 / 3 and ours_kib < 16 * 1024
print(f"ratio {ratio:.3f} (target at most 0.333, peak under 16 MiB): "
      + ("met" if met else "MISSED"))
sys.exit(0 if met else 1)
PY
