#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer) in their own
# build directory and runs each for a bounded time on a scratch copy of its seed corpus. Exits
# non-zero when any target finds a crash, a sanitizer report, a hang or a broken property.
#
# Usage: fuzz/run.sh [SECONDS] [TARGET...]
#   SECONDS  how long each target runs (default: $QUILLMAST_FUZZ_SECONDS, else 60)
#   TARGET   only these targets (names as in build/fuzz/fuzz/fuzzers.txt); default all
# Environment: QUILLMAST_FUZZ_BUILD (build directory, default build/fuzz),
#   QUILLMAST_FUZZ_JOBS (parallel fuzzing processes per target, default 1),
#   QUILLMAST_FUZZ_RSS_MB (memory limit, default 2048), QUILLMAST_FUZZ_TIMEOUT (seconds one input
#   may take, default 10).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${QUILLMAST_FUZZ_SECONDS:-60}
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
    seconds=$1
    shift
fi
selected=("$@")
build=${QUILLMAST_FUZZ_BUILD:-$root/build/fuzz}
jobs=${QUILLMAST_FUZZ_JOBS:-1}
rss_mb=${QUILLMAST_FUZZ_RSS_MB:-2048}
timeout=${QUILLMAST_FUZZ_TIMEOUT:-10}

source "$root/scripts/deps.sh"
quillmast_install_packages "${quillmast_build_packages[@]}" clang-14 libclang-rt-14-dev \
    libfuzzer-14-dev

echo "== fuzz build (clang-14, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)" >&2
# -O1 keeps the code fast enough to fuzz and its asserts alive (no NDEBUG).
cmake -S "$root" -B "$build" -G Ninja -Wno-dev -DQUILLMAST_FUZZ=ON \
    -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" >/dev/null
cmake --build "$build" --target quillmast-fuzzers --parallel "$(nproc)"

list=$build/fuzz/fuzzers.txt
if [ ! -s "$list" ]; then
    echo "fuzz: no fuzz target is built yet (their libraries do not exist)" >&2
    exit 0
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

failed=()
ran=0
while read -r name corpus max_len; do
    if [ "${#selected[@]}" -gt 0 ] && [[ " ${selected[*]} " != *" $name "* ]]; then
        continue
    fi
    ran=$((ran + 1))
    work=$build/runs/$name
    rm -rf "$work"
    mkdir -p "$work/corpus" "$work/artifacts"
    cp -R "$root/fuzz/corpus/$corpus/." "$work/corpus/"
    # Inputs that once broke a property start every run, so an old fault cannot creep back.
    if [ -d "$root/fuzz/regressions/$corpus" ]; then
        cp -R "$root/fuzz/regressions/$corpus/." "$work/corpus/"
    fi
    options=(-max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb="$rss_mb"
        -malloc_limit_mb="$rss_mb" -max_len="$max_len" -print_final_stats=1
        -artifact_prefix="$work/artifacts/")
    if [ -f "$root/fuzz/dictionaries/$corpus.dict" ]; then
        options+=(-dict="$root/fuzz/dictionaries/$corpus.dict")
    fi
    if [ "$jobs" -gt 1 ]; then
        # Fork mode stops at the first finding and says so in its exit status.
        options+=(-fork="$jobs")
    fi
    echo "== fuzz $name for ${seconds}s (seeds: fuzz/corpus/$corpus)" >&2
    if (cd "$work" && "$build/fuzz/$name" "${options[@]}" "$work/corpus" >"$work/log" 2>&1); then
        grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$work/log" |
            sed "s/^/   $name /" >&2 || true
    else
        failed+=("$name")
        echo "fuzz: $name FAILED; the end of its log ($work/log):" >&2
        tail -n 60 "$work/log" >&2
        for artifact in "$work/artifacts"/*; do
            [ -e "$artifact" ] || continue
            echo "fuzz: the input is $artifact; run it again with:" >&2
            echo "  $build/fuzz/$name $artifact" >&2
        done
    fi
done <"$list"

if [ "$ran" -eq 0 ]; then
    echo "fuzz: no target matches: ${selected[*]}" >&2
    exit 64
fi
if [ "${#failed[@]}" -gt 0 ]; then
    echo "fuzz: failed: ${failed[*]}" >&2
    exit 1
fi
echo "fuzz: $ran target(s) ran ${seconds}s each without a finding" >&2
