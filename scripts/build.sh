#!/usr/bin/env bash
# Configures and builds one build directory. Usage: scripts/build.sh DIR [CMAKE OPTIONS...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=$1
shift
cmake -S "$root" -B "$dir" -G Ninja -Wno-dev "$@" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"
