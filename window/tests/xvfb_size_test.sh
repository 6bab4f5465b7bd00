#!/usr/bin/env bash
# Starts quillmast on a real X server (Xvfb) and checks what the window tells the X server:
# its size, that the size is fixed, no maximize button, its caption, class and icon.
# Usage: xvfb_size_test.sh QUILLMAST
set -euo pipefail
program=$1
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "$*" >&2
    exit 1
}

source "$(dirname "${BASH_SOURCE[0]}")/xvfb_helpers.sh"
start_xvfb
QT_QPA_PLATFORM=xcb "$program" &
pids+=($!)
window=$(shown_window Quillmast)

# Without a window manager the client window stands as the program made it.
read -r width height < <(xwininfo -id "$window" |
    awk '/ Width:/ { w = $2 } / Height:/ { h = $2 } END { print w, h }')
[ "$width" = 449 ] && [ "$height" = 287 ] || fail "the window is ${width}x$height, not 449x287"

xprop -id "$window" >"$work/props"
grep -qF 'program specified minimum size: 449 by 287' "$work/props" ||
    fail "no minimum size of 449x287: $(grep -A4 WM_NORMAL_HINTS "$work/props")"
grep -qF 'program specified maximum size: 449 by 287' "$work/props" ||
    fail "no maximum size of 449x287: $(grep -A4 WM_NORMAL_HINTS "$work/props")"
grep -qxF 'WM_NAME(UTF8_STRING) = "Quillmast"' "$work/props" ||
    grep -qxF 'WM_NAME(STRING) = "Quillmast"' "$work/props" || fail "the caption is not Quillmast"
grep -qxF 'WM_CLASS(STRING) = "quillmast", "Quillmast"' "$work/props" ||
    fail "unexpected $(grep WM_CLASS "$work/props")"
grep -q '^_NET_WM_ICON(CARDINAL) =' "$work/props" || fail "the window has no icon"

# Motif hints (flags, functions, decorations, ...): the maximize function is 0x10 and its
# button 0x40; window managers read these to leave the button out.
hints=$(sed -n 's/^_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = //p' "$work/props")
[ -n "$hints" ] || fail "the window sets no Motif hints"
IFS=', ' read -r flags functions decorations _ <<<"$hints"
(((flags & 1) && !(functions & 0x10))) || fail "maximizing is allowed: $hints"
(((flags & 2) && !(decorations & 0x40))) || fail "a maximize button is asked for: $hints"
echo "Xvfb: the window is 449x287, fixed, without a maximize button"
