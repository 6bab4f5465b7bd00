#!/usr/bin/env bash
# One short message over STARTTLS with a login (AUTH PLAIN), sent by quillmast-send, msmtp and
# swaks to the tests' own submission server on loopback (testing/submission_server.py, which
# checks the certificate chain's names and the password), each certificate verified against
# the same CA. Reports each tool's median wall time with hyperfine, and ours with its default
# mechanism (SCRAM-SHA-256) beside it. The server is the same for every tool, so it weighs on
# each alike. Run by hand; CI does not run it.
# Usage: bash bench/tls.sh [BUILD_DIR] [RUNS]    (defaults: build/release, 30)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/deps.sh"
quillmast_install_packages "${quillmast_build_packages[@]}" swaks libnet-ssleay-perl msmtp \
    hyperfine python3 python3-aiosmtpd python3-cryptography

build=${1:-$root/build/release}
runs=${2:-30}
cmake -S "$root" -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target quillmast-send >/dev/null
ours=$build/send/quillmast-send

work=$(mktemp -d "${TMPDIR:-/tmp}/quillmast-bench-tls-XXXXXX")
server_pid=
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

/usr/bin/python3 "$root/testing/certificate_kit.py" "$work/kit" >/dev/null
password=bench-pa55word
/usr/bin/python3 "$root/testing/submission_server.py" --tls starttls-required \
    --cert "$work/kit/server.pem" --key "$work/kit/server.key" --user alice \
    --password "$password" --auth-required --port-file "$work/port" --lifetime 3600 \
    >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 100); do
    [ -s "$work/port" ] && break
    sleep 0.1
done
port=$(cat "$work/port")
ca=$work/kit/ca.pem
from=sender@example.com
to=recipient@example.org
printf 'From: %s\nTo: %s\nSubject: Benchmark\n\nHello\n' "$from" "$to" >"$work/message"
printf '%s\n' "$password" >"$work/password"

export QUILLMAST_PASSWORD=$password
hyperfine --warmup 3 --runs "$runs" --style basic --export-json "$work/results.json" \
    -n quillmast-send \
    "$ours -q --server submission://alice@localhost:$port --tls-ca-path $ca --auth PLAIN \
--from $from --to $to --body Hello" \
    -n msmtp \
    "msmtp -C /dev/null --host=localhost --port=$port --tls=on --tls-starttls=on \
--tls-trust-file=$ca --auth=plain --user=alice --passwordeval='cat $work/password' \
--from=$from $to <$work/message" \
    -n swaks \
    "swaks --server localhost:$port --tls --tls-verify --tls-ca-path $ca --auth PLAIN \
--auth-user alice --auth-password $password --from $from --to $to --body Hello --silent 2" \
    -n 'quillmast-send, SCRAM-SHA-256' \
    "$ours -q --server submission://alice@localhost:$port --tls-ca-path $ca \
--from $from --to $to --body Hello"
/usr/bin/python3 - "$work/results.json" <<'PY'
import json
import sys

results = json.load(open(sys.argv[1]))["results"]
print("| sender | median [ms] | min [ms] | max [ms] |")
print("|---|---:|---:|---:|")
for result in results:
    print(f"| {result['command']} | {result['median'] * 1000:.1f} | {result['min'] * 1000:.1f} "
          f"| {result['max'] * 1000:.1f} |")
PY
