#!/usr/bin/env bash
# Builds what it runs (installing what it needs) and opens the window. With --demo it first
# starts a local SMTP server that prints each message it takes, and points the window at it.
# Usage: scripts/run.sh [--demo] [WINDOW OPTIONS...]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
demo=false
if [ "${1:-}" = --demo ]; then
    demo=true
    shift
fi
source "$root/scripts/deps.sh"
packages=("${quillmast_build_packages[@]}" fonts-dejavu-core)
"$demo" && packages+=(python3 python3-aiosmtpd)
quillmast_install_packages "${packages[@]}"
build=$root/build/release

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    "$root/scripts/build.sh" --target quillmast-send "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    "$demo" && echo "The demo opens the window, and there is no display here for it." >&2
    echo "There is no display here; send a message without one:" \
        "$build/send/quillmast-send --from you@example.com --to them@example.org" \
        "--server localhost:25 --subject Hi --body 'Hello'"
    exit 0
fi
"$root/scripts/build.sh" --target quillmast "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
if "$demo"; then
    exec bash "$root/scripts/demo.sh" "$build/window/quillmast" "$@"
fi
exec "$build/window/quillmast" "$@"
