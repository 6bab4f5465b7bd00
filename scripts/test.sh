#!/usr/bin/env bash
# Builds Quillmast (installing what it needs) and runs every test: the ordinary build, then the
# same tests built with AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzz target for
# a bounded time. Exits non-zero when any test fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/deps.sh"
quillmast_install_packages "${quillmast_build_packages[@]}" "${quillmast_test_packages[@]}"

jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

echo "== ordinary build" >&2
"$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$root/build/release" --output-on-failure --parallel "$jobs" --timeout 600

echo "== sanitized build (AddressSanitizer, UndefinedBehaviorSanitizer)" >&2
"$root/scripts/build.sh" "$root/build/sanitize" -DCMAKE_BUILD_TYPE=Debug -DQUILLMAST_SANITIZE=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:suppressions=$root/fuzz/sanitizers/asan.supp \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$root/build/sanitize" --output-on-failure --parallel "$jobs" --timeout 900

echo "== fuzz targets (libFuzzer, a bounded time each)" >&2
bash "$root/fuzz/run.sh"
