#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks that the programs, the desktop entry, the
# AppStream metainfo, the icons, the manual pages and the bash completion land where desktops,
# man and bash look for them; and that `cmake --install --strip` strips the programs.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/plain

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
for line in 'Name=Quillmast' 'Name[ru]=Quillmast' 'Exec=quillmast' 'Icon=quillmast' \
    'X-Quillmast-Version=1.00'; do
    grep -qxF "$line" "$entry" || fail "the desktop entry lacks: $line"
done
grep -q '^Comment\[ru\]=.' "$entry" || fail "the desktop entry has no Comment[ru]"

metainfo=$prefix/share/metainfo/io.github.quillmast.Quillmast.metainfo.xml
[ -f "$metainfo" ] || fail "not installed: ${metainfo#"$prefix/"}"
appstreamcli validate --no-net "$metainfo" >"$work/appstream.log" ||
    fail "the metainfo does not validate: $(cat "$work/appstream.log")"
grep -qF '<launchable type="desktop-id">quillmast.desktop</launchable>' "$metainfo" ||
    fail "the metainfo does not launch quillmast.desktop"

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
for page in quillmast quillmast-send quillmast-uuencode; do
    [ -f "$prefix/share/man/man1/$page.1" ] || fail "not installed: share/man/man1/$page.1"
done
# man finds the pages under the prefix by their names.
MANPATH=$prefix/share/man man -w quillmast-send | grep -qxF "$prefix/share/man/man1/quillmast-send.1" ||
    fail "man does not find quillmast-send(1) under the prefix"
completion=$prefix/share/bash-completion/completions/quillmast-send
[ -f "$completion" ] || fail "not installed: ${completion#"$prefix/"}"
bash --norc --noprofile -c 'source "$1" && complete -p quillmast-send' completion "$completion" \
    >/dev/null || fail "the installed completion does not register"
[ -f "$prefix/share/doc/quillmast/LICENSE" ] || fail "not installed: share/doc/quillmast/LICENSE"

# The build keeps its symbols (RelWithDebInfo); --strip leaves them out of what it installs.
cmake --install "$build" --prefix "$work/stripped" --strip >/dev/null
for program in quillmast quillmast-send quillmast-uuencode; do
    readelf -S "$prefix/bin/$program" | grep -qF '.symtab' ||
        fail "bin/$program was installed without its symbols"
    readelf -S "$work/stripped/bin/$program" | grep -qF '.symtab' &&
        fail "--strip left the symbols in bin/$program"
    QT_QPA_PLATFORM=offscreen "$work/stripped/bin/$program" --version >/dev/null 2>"$work/err" ||
        fail "the stripped bin/$program does not start: $(cat "$work/err")"
done
echo "install: programs, desktop entry, metainfo, icons, manual pages and completion in place"
