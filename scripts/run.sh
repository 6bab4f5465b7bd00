#!/usr/bin/env bash
# Builds Quillmast (installing what it needs) and opens its window.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/deps.sh"
quillmast_install_packages "${quillmast_build_packages[@]}" fonts-dejavu-core
"$root/scripts/build.sh" "$root/build/release" -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "There is no display here; send a message without one:" \
        "$root/build/release/send/quillmast-send --from you@example.com --to them@example.org" \
        "--server localhost:25 --subject Hi --body 'Hello'"
    exit 0
fi
exec "$root/build/release/window/quillmast" "$@"
