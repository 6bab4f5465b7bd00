#!/usr/bin/env bash
# Sends a one-line message over a long link, loopback made slow by bench/delay_proxy.py in
# front of the benchmarks' sink (bench/sink.cpp), with quillmast-send, msmtp, curl and
# `swaks --pipeline`: once to a sink that offers PIPELINING and CHUNKING, once to one that
# offers PIPELINING alone, at each round-trip time. Reports each sender's median wall time, the
# round trips it took (that time over the round-trip time) and those it waited for (the time
# beyond its median on bare loopback, to the same sink, over the round-trip time; work that a
# sender does while it waits makes this look smaller). Beside them, the floor: the greeting a
# round trip and a half after the start (the handshake, then the greeting's way back), EHLO
# one, and the whole message one: 3.5 round trips with CHUNKING, 4.5 with PIPELINING alone
# (MAIL, RCPT and DATA, then the text and QUIT); and a client that takes exactly those, in the
# benchmark's own process, which shows what the link adds to them.
# Targets: quillmast-send faster than every peer in the same run, and at a 40 ms round trip
# within 30 ms of the floor. Exits 1 when a target is missed. Run by hand; CI does not run it.
# The runs are taken in rounds, one run of every sender in each, the one going first taking
# turns, so that a machine that slows down or speeds up weighs on every sender alike. When
# quillmast-send has --no-pipelining and --no-chunking, it also runs with both, as the
# dialogue without grouping.
# Usage: bash bench/latency.sh [BUILD_DIR] [ROUNDS] [RTT_MS...]
#        (defaults: build/release, 15, and round trips of 40 and 200 ms)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/deps.sh"
quillmast_install_packages "${quillmast_build_packages[@]}" swaks msmtp curl python3

build=${1:-$root/build/release}
rounds=${2:-15}
rtts=("${@:3}")
[ "${#rtts[@]}" -eq 0 ] && rtts=(40 200)
cmake -S "$root" -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target quillmast-send quillmast-bench-sink >/dev/null
ours=$build/send/quillmast-send

work=$(mktemp -d "${TMPDIR:-/tmp}/quillmast-bench-latency-XXXXXX")
source "$root/bench/sink.sh"
proxy_pid=
stop_proxy() {
    if [ -n "$proxy_pid" ]; then
        kill "$proxy_pid" 2>/dev/null || true
        wait "$proxy_pid" 2>/dev/null || true
    fi
    proxy_pid=
}
cleanup() {
    stop_proxy
    quillmast_stop_sink
    rm -rf "$work"
}
trap cleanup EXIT

start_proxy() { # DELAY_MS TARGET_PORT: sets $proxy_port
    /usr/bin/python3 "$root/bench/delay_proxy.py" --delay "$1" 127.0.0.1 "$2" >"$work/said" &
    proxy_pid=$!
    proxy_port=
    for _ in $(seq 100); do
        proxy_port=$(head -n 1 "$work/said")
        [ -n "$proxy_port" ] && return 0
        kill -0 "$proxy_pid" 2>/dev/null || break
        sleep 0.05
    done
    echo "the delay proxy did not start" >&2
    return 1
}

from=sender@example.com
to=recipient@example.org
printf 'Hello\n' >"$work/body.txt"
printf 'From: %s\nTo: %s\nSubject: Benchmark\n\nHello\n' "$from" "$to" >"$work/message.txt"

# Runs every sender ROUNDS times against PORT, interleaved; writes the times to FILE (JSON).
run_rounds() { # PORT FILE
    /usr/bin/python3 - "$1" "$2" "$rounds" "$ours" "$from" "$to" "$work" <<'PY'
import json
import socket
import subprocess
import sys
import time

port, out, rounds, ours, sender, recipient, work = sys.argv[1:]


def floor_client():
    """The fewest round trips there are, in this process: the greeting, EHLO, then one group
    (with BDAT when CHUNKING is offered, else MAIL, RCPT and DATA, then the text and QUIT)."""
    text = f"From: {sender}\r\nTo: {recipient}\r\nSubject: Benchmark\r\n\r\nHello\r\n".encode()
    envelope = f"MAIL FROM:<{sender}>\r\nRCPT TO:<{recipient}>\r\n".encode()
    with socket.create_connection(("127.0.0.1", int(port)), timeout=30) as connection:
        connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        replies = connection.makefile("rb")

        def await_replies(count):
            last = b""
            for _ in range(count):
                while (line := replies.readline())[3:4] == b"-":
                    last += line
                if not line[:1] in (b"2", b"3"):
                    sys.exit(f"the floor client got {line!r}")
                last += line
            return last

        await_replies(1)
        connection.sendall(b"EHLO floor.test\r\n")
        if b"CHUNKING" in await_replies(1):
            connection.sendall(envelope + b"BDAT %d LAST\r\n" % len(text) + text + b"QUIT\r\n")
            await_replies(4)
        else:
            connection.sendall(envelope + b"DATA\r\n")
            await_replies(3)
            connection.sendall(text + b".\r\nQUIT\r\n")
            await_replies(2)



server = f"127.0.0.1:{port}"
body, message = f"{work}/body.txt", f"{work}/message.txt"
ours_line = [ours, "--from", sender, "--to", recipient, "--subject", "Benchmark",
             "--server", server, "--body-file", body]
senders = {  # name: (command line, standard input)
    "quillmast-send": (ours_line, None),
    "msmtp": (["msmtp", "-C", "/dev/null", "--host=127.0.0.1", f"--port={port}",
               f"--from={sender}", "--", recipient], message),
    "curl": (["curl", "-sS", "--url", f"smtp://{server}", "--mail-from", sender,
              "--mail-rcpt", recipient, "--crlf", "-T", message], None),
    "swaks --pipeline": (["swaks", "--pipeline", "--server", server, "--from", sender,
                          "--to", recipient, "--header", "Subject: Benchmark",
                          "--body", "@" + body], None),
}
senders["quillmast-send, ungrouped"] = (ours_line + ["--no-pipelining", "--no-chunking"], None)
names = list(senders) + ["floor client"]
times = {name: [] for name in names}
for round_ in range(int(rounds)):
    for name in names[round_ % len(names):] + names[:round_ % len(names)]:
        if name == "floor client":
            start = time.perf_counter()
            floor_client()
            times[name].append(time.perf_counter() - start)
            continue
        line, stdin = senders[name]
        with open(stdin or "/dev/null", "rb") as source:
            start = time.perf_counter()
            done = subprocess.run(line, stdin=source, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, timeout=120)
            elapsed = time.perf_counter() - start
        if done.returncode != 0:
            sys.exit(f"{name} failed ({done.returncode}): {done.stderr.decode()[-300:]}")
        times[name].append(elapsed)
json.dump(times, open(out, "w"))
PY
}

modes=(chunking pipelining)
for mode in "${modes[@]}"; do
    options=()
    [ "$mode" = pipelining ] && options=(--no-chunking)
    quillmast_start_sink "$build/bench/quillmast-bench-sink" "${options[@]}" || exit 2
    echo "== $mode: bare loopback" >&2
    run_rounds "$port" "$work/times-$mode-0.json"
    for rtt in "${rtts[@]}"; do
        echo "== $mode: $rtt ms round trip" >&2
        start_proxy "$(awk -v rtt="$rtt" 'BEGIN { print rtt / 2 }')" "$port" || exit 2
        run_rounds "$proxy_port" "$work/times-$mode-$rtt.json"
        stop_proxy
    done
    quillmast_stop_sink
done

/usr/bin/python3 - "$work" "$rounds" "${rtts[@]}" <<'PY'
import json
import statistics
import sys

work, rounds, rtts = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
ours = "quillmast-send"
titles = {"chunking": "PIPELINING and CHUNKING offered", "pipelining": "PIPELINING alone offered"}
floors = {"chunking": 3.5, "pipelining": 4.5}
margin = 30.0  # ms over the floor, at a 40 ms round trip
met_all = True
for mode in ("chunking", "pipelining"):
    bare = {name: statistics.median(values)
            for name, values in json.load(open(f"{work}/times-{mode}-0.json")).items()}
    for name_of_rtt in rtts:
        samples = json.load(open(f"{work}/times-{mode}-{name_of_rtt}.json"))
        rtt = float(name_of_rtt)
        times = {name: statistics.median(values) * 1000 for name, values in samples.items()}
        floor = floors[mode] * rtt
        print(f"{titles[mode]}, {rtt:g} ms round trip: median of {rounds} runs; floor "
              f"{floors[mode]:g} round trips = {floor:.0f} ms")
        print("| | median wall time | round trips | waited for | bare loopback |")
        print("|---|---|---|---|---|")
        for name, median in times.items():
            waited = (median - bare[name] * 1000) / rtt
            print(f"| `{name}` | {median:.1f} ms | {median / rtt:.2f} | {waited:.2f} | "
                  f"{bare[name] * 1000:.1f} ms |")
        peers = [median for name, median in times.items()
                 if not name.startswith(ours) and name != "floor client"]
        met = times[ours] < min(peers)
        target = "below every peer's"
        if rtt == 40:
            met = met and times[ours] <= floor + margin
            target += f" and at most {floor + margin:.0f} ms"
        print(f"target (quillmast-send's median {target}): " + ("met" if met else "MISSED"))
        print()
        met_all = met_all and met
sys.exit(0 if met_all else 1)
PY
