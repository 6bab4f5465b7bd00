#!/usr/bin/env bash
# Configures the project with -DBUILD_TESTING=OFF while GoogleTest and Qt Test cannot be found,
# and checks that the build still makes the three programs and nothing else: no test program,
# no benchmark, no test registered with CTest.
# Usage: without_testing_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
fail() {
    echo "$*" >&2
    exit 1
}

cmake -S "$source_dir" -B "$build" -G Ninja -Wno-dev -DBUILD_TESTING=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_Qt6Test=ON \
    >"$build/configure.log" 2>&1 || fail "configuring without tests failed: $(cat "$build/configure.log")"

programs=$(ninja -C "$build" -t targets all | sed -n 's/^\([^:]*\): CXX_EXECUTABLE_LINKER.*/\1/p' | sort)
expected=$(printf '%s\n' send/quillmast-send uuencode/quillmast-uuencode window/quillmast | sort)
[ "$programs" = "$expected" ] || fail "without tests the build makes: $(echo $programs)"

tests=$(ctest --test-dir "$build" -N | sed -n 's/^Total Tests: //p')
[ "$tests" = 0 ] || fail "without tests CTest still lists $tests tests"
echo "without tests: only the three programs are built"
