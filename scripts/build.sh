#!/usr/bin/env bash
# Configures and builds one build directory: everything, or only the targets named.
# Usage: scripts/build.sh [--target NAME]... DIR [CMAKE OPTIONS...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
targets=()
while [ "${1:-}" = --target ]; do
    targets+=(--target "$2")
    shift 2
done
dir=$1
shift
cmake -S "$root" -B "$dir" -G Ninja -Wno-dev "$@" >/dev/null
cmake --build "$dir" --parallel "$(nproc)" "${targets[@]}"
