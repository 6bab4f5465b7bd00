#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks that the programs, the desktop entry and
# the icons land where desktops look for them.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

fail() {
    echo "$*" >&2
    exit 1
}
for program in quillmast quillmast-send quillmast-uuencode; do
    [ -x "$prefix/bin/$program" ] || fail "not installed: bin/$program"
done

entry=$prefix/share/applications/quillmast.desktop
[ -f "$entry" ] || fail "not installed: share/applications/quillmast.desktop"
desktop-file-validate "$entry"
for line in 'Name=Quillmast' 'Exec=quillmast' 'Icon=quillmast' 'X-Quillmast-Version=1.00'; do
    grep -qxF "$line" "$entry" || fail "the desktop entry lacks: $line"
done

for size in 16 32 48 64 128 256; do
    icon=$prefix/share/icons/hicolor/${size}x${size}/apps/quillmast.png
    [ -f "$icon" ] || fail "not installed: ${icon#"$prefix/"}"
    # A PNG's width and height stand big-endian at bytes 16 and 20.
    read -r width height < <(od -An -tu1 -j16 -N8 "$icon" |
        awk '{ print $1*16777216 + $2*65536 + $3*256 + $4, $5*16777216 + $6*65536 + $7*256 + $8 }')
    [ "$width" = "$size" ] && [ "$height" = "$size" ] ||
        fail "${icon#"$prefix/"} is ${width}x$height"
done
[ -f "$prefix/share/icons/hicolor/scalable/apps/quillmast.svg" ] ||
    fail "not installed: share/icons/hicolor/scalable/apps/quillmast.svg"
echo "install: programs, desktop entry and icons in place"
