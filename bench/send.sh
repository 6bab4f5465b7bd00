#!/usr/bin/env bash
# Sends the same message to the same sink on loopback (bench/sink.cpp) with quillmast-send, swaks,
# msmtp and curl, several runs each, and reports each one's median wall time, the ratio of ours
# to each peer's and each one's peak resident memory, for (a) a one-line message and (b) a 20 MiB
# body file; then (c) the peak memory of quillmast-send with a 1 GiB body on standard input, which
# it spools to a temporary file. Targets: in (a) and (b) quillmast-send's median below every
# peer's; its peak memory under 32 MiB in (b) and (c). Exits 1 when a target is missed.
# Run by hand; CI does not run it.
# The runs are taken in rounds, every tool's in each, curl's and ours next to each other and
# going first in turns, so that a machine that slows down or speeds up during the benchmark
# weighs on every tool alike.
# Usage: bash bench/send.sh [BUILD_DIR] [RUNS] [ROUNDS]    (defaults: build/release, 30, 10)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/deps.sh"
quillmast_install_packages "${quillmast_build_packages[@]}" swaks msmtp curl hyperfine time \
    python3

build=${1:-$root/build/release}
runs=${2:-30}
rounds=${3:-10}
per_round=$(((runs + rounds - 1) / rounds))
runs=$((per_round * rounds))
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

from=sender@example.com
to=recipient@example.org
subject="Benchmark"

# The body as a user on this system writes it: lines ended by LF, some starting with ".",
# none over 998 octets. Every tool turns the line ends into CR LF and dot-stuffs.
/usr/bin/python3 - "$work/body-b.txt" <<'PY'
import sys

size = 20 * 1024 * 1024
lines = []
total = 0
number = 0
while total < size:
    line = (b"." if number % 101 == 0 else b"") + b"line %d " % number + b"0123456789" * (number % 8)
    line = line[: size - total - 1] + b"\n"
    lines.append(line)
    total += len(line)
    number += 1
open(sys.argv[1], "wb").write(b"".join(lines))
PY
printf 'Hello\n' >"$work/body-a.txt"
for part in a b; do
    { printf 'From: %s\nTo: %s\nSubject: %s\n\n' "$from" "$to" "$subject"; cat "$work/body-$part.txt"; } \
        >"$work/message-$part.txt"
done
body_bytes=$(stat -c %s "$work/body-b.txt")
stream_bytes=$((1024 * 1024 * 1024))

commands() { # the four command lines for one part, name TAB command
    local part=$1 q_body q_message
    q_body=$(printf %q "$work/body-$part.txt")
    q_message=$(printf %q "$work/message-$part.txt")
    printf 'quillmast-send\t%q --from %s --to %s --subject %s --server 127.0.0.1:%s --body-file %s\n' \
        "$ours" "$from" "$to" "$subject" "$port" "$q_body"
    printf 'curl\tcurl -sS --url smtp://127.0.0.1:%s --mail-from %s --mail-rcpt %s --crlf -T %s\n' \
        "$port" "$from" "$to" "$q_message"
    printf 'swaks\tswaks --server 127.0.0.1:%s --from %s --to %s --header "Subject: %s" --body @%s\n' \
        "$port" "$from" "$to" "$subject" "$q_body"
    printf 'msmtp\tmsmtp -C /dev/null --host=127.0.0.1 --port=%s --from=%s -- %s < %s\n' \
        "$port" "$from" "$to" "$q_message"
}

peak_kib() { # the highest peak resident memory of three runs, in KiB
    local most=0 run kib
    for run in 1 2 3; do
        /usr/bin/time -f %M -o "$work/rss" sh -c "$1" >/dev/null
        kib=$(<"$work/rss")
        ((kib > most)) && most=$kib
    done
    echo "$most"
}

for part in a b; do
    names=() lines=()
    while IFS=$'\t' read -r name line; do
        names+=("$name")
        lines+=("$line")
    done < <(commands "$part")
    for i in "${!names[@]}"; do
        # Every tool must have delivered before its time counts.
        sh -c "${lines[$i]}" >/dev/null || { echo "${names[$i]} failed: ${lines[$i]}" >&2; exit 2; }
    done
    for round in $(seq "$rounds"); do
        # quillmast-send and curl take turns at going first, so that neither always runs right
        # after swaks, whose large heap leaves the kernel some tidying up.
        order=(0 1 2 3)
        ((round % 2 == 0)) && order=(1 0 2 3)
        args=()
        for i in "${order[@]}"; do
            args+=(--command-name "${names[$i]}" "${lines[$i]}")
        done
        hyperfine --warmup 1 --runs "$per_round" --output=null --style=basic \
            --export-json "$work/times-$part-$round.json" "${args[@]}" >&2
    done
    for i in "${!names[@]}"; do
        echo "${names[$i]} $(peak_kib "${lines[$i]}")" >>"$work/peak-$part.txt"
    done
done

# (c) The 20 MiB body over and over, cut at 1 GiB, through a pipe: quillmast-send's peak memory,
# highest of 3 runs, and the wall time of each run.
stream_line="while cat $(printf %q "$work/body-b.txt"); do :; done | head -c $stream_bytes |
    /usr/bin/time -f '%M %e %x' -o $(printf %q "$work/stream") $(printf %q "$ours") --from $from \
    --to $to --subject $subject --server 127.0.0.1:$port"
for run in 1 2 3; do
    sh -c "$stream_line" >"$work/stream-log" 2>&1 || true
    # On a failure time writes a line of its own first.
    read -r kib seconds status < <(tail -n 1 "$work/stream")
    if [ "$status" != 0 ]; then
        echo "quillmast-send failed on standard input:" >&2
        tail -n 5 "$work/stream-log" >&2
        exit 2
    fi
    echo "$kib $seconds" >>"$work/stream-runs"
done

/usr/bin/python3 - "$work" "$runs" "$rounds" "$body_bytes" "$stream_bytes" <<'PY'
import json
import statistics
import sys

work, runs, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
body_bytes, stream_bytes = int(sys.argv[4]), int(sys.argv[5])
limit_kib = 32 * 1024
ours = "quillmast-send"
met_all = True
titles = {"a": "(a) one-line message", "b": f"(b) body of {body_bytes / 2**20:.0f} MiB"}
for part in "ab":
    samples, processor = {}, {}
    for round_ in range(1, rounds + 1):
        for result in json.load(open(f"{work}/times-{part}-{round_}.json"))["results"]:
            samples.setdefault(result["command"], []).extend(result["times"])
            processor.setdefault(result["command"], []).append(result["user"] + result["system"])
    times = {name: statistics.median(values) for name, values in samples.items()}
    peaks = dict(line.split() for line in open(f"{work}/peak-{part}.txt"))
    print(f"{titles[part]}: median of {runs} runs in {rounds} rounds, processor time (user and "
          "system) the mean of the rounds' means, peak memory highest of 3")
    print("| | median wall time | ours / theirs | processor time | peak memory |")
    print("|---|---|---|---|---|")
    for name, median in times.items():
        ratio = "" if name == ours else f"{times[ours] / median:.2f}"
        cpu = statistics.mean(processor[name]) * 1000
        print(f"| `{name}` | {median * 1000:.1f} ms | {ratio} | {cpu:.1f} ms "
              f"| {int(peaks[name]) / 1024:.1f} MiB |")
    peers = [median for name, median in times.items() if name != ours]
    met = times[ours] < min(peers)
    target = "median below every peer's"
    if part == "b":
        met = met and int(peaks[ours]) < limit_kib
        target += f", peak under {limit_kib // 1024} MiB"
    print(f"target ({target}): " + ("met" if met else "MISSED"))
    print()
    met_all = met_all and met

stream_runs = [line.split() for line in open(f"{work}/stream-runs")]
peak = max(int(kib) for kib, _ in stream_runs)
seconds = ", ".join(f"{float(s):.2f} s" for _, s in stream_runs)
print(f"(c) body of {stream_bytes / 2**30:.0f} GiB on standard input: quillmast-send's peak memory "
      f"{peak / 1024:.1f} MiB (highest of {len(stream_runs)} runs), wall times {seconds}")
met = peak < limit_kib
print(f"target (peak under {limit_kib // 1024} MiB): " + ("met" if met else "MISSED"))
met_all = met_all and met
sys.exit(0 if met_all else 1)
PY
