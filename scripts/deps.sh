#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when any is missing.
# Sourced by run.sh and test.sh; safe to run again (it does nothing once all are present).
set -euo pipefail

quillmast_build_packages=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev libgl-dev libssl-dev
    libgtest-dev googletest
    libgsasl-dev
)
quillmast_test_packages=(
    python3 python3-aiosmtpd python3-cryptography gsasl postfix sharutils microsocks
    xvfb xauth fonts-dejavu-core x11-utils xdotool desktop-file-utils appstream man-db
    binutils-mingw-w64-x86-64
    clang-14 libclang-rt-14-dev libfuzzer-14-dev
    procps ca-certificates
)

quillmast_missing_packages() {
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$' ||
            printf '%s\n' "$pkg"
    done
}

quillmast_install_packages() {
    local missing
    mapfile -t missing < <(quillmast_missing_packages "$@")
    [ "${#missing[@]}" -eq 0 ] && return 0
    echo "Installing Debian packages: ${missing[*]}" >&2
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    # Postfix asks how to configure itself; smtp-sink needs none of that.
    echo "postfix postfix/main_mailer_type select No configuration" | "${sudo[@]}" debconf-set-selections
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        "${missing[@]}"
}
