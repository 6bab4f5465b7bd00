#!/usr/bin/env bash
# Renders each manual page as man-db and groff would show it and fails on any warning; checks
# that each has a NAME line that whatis can read, and that the pages of the programs name every
# option their --help names, long and short.
# Usage: man_test.sh MAN_DIR QUILLMAST_SEND QUILLMAST_UUENCODE
set -euo pipefail
man_dir=$1
sender=$2
encoder=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "$*" >&2
    exit 1
}
# The window's page holds its Russian labels; a UTF-8 terminal shows them.
export LC_ALL=C.UTF-8 MANWIDTH=80

for program in quillmast quillmast-send quillmast-uuencode; do
    page=$man_dir/$program.1
    [ -f "$page" ] || fail "no page $page"
    # Every groff warning (-ww), as man-db passes them on.
    man --warnings=w -E UTF-8 -l "$page" >"$work/$program.txt" 2>"$work/man.err" ||
        fail "man cannot show $page: $(cat "$work/man.err")"
    [ ! -s "$work/man.err" ] || fail "man warns about $page: $(cat "$work/man.err")"
    groff -ww -k -Tutf8 -man -z "$page" 2>"$work/groff.err"
    [ ! -s "$work/groff.err" ] || fail "groff warns about $page: $(cat "$work/groff.err")"
    lexgrog "$page" | grep -qF ": \"$program - " || fail "whatis cannot read the NAME of $page"
    grep -q '^NAME$' "$work/$program.txt" || fail "$page shows no NAME section"
done

for pair in "quillmast-send:$sender" "quillmast-uuencode:$encoder"; do
    program=${pair%%:*}
    # Long options, and the short letters that stand alone ("-h, --help"); each must stand in
    # the page as a whole word, so that --tls is not taken for found in --tls-ca-path.
    options=$("${pair#*:}" --help | grep -oE -- '(^|[][ ,|])--?[a-zA-Z][a-z-]*' |
        sed 's/^[][ ,|]//' | grep -vxE -- '-[a-zA-Z][a-z-]+' | sort -u)
    for option in $options; do
        grep -qE -- "(^|[^a-zA-Z-])$option([^a-zA-Z-]|\$)" "$work/$program.txt" ||
            fail "$program(1) does not name $option"
    done
done
echo "man pages: shown without a warning, every option named"
