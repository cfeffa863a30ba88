#!/usr/bin/env bash
# Installs every Debian 12 package that building, running, testing and benchmarking need.
# Does nothing when all of them are already present.
set -euo pipefail

packages=(
    # toolchain
    build-essential cmake ninja-build pkg-config git ccache
    binutils  # readelf and nm for the hardening check (build-essential brings it; named because a test uses it)
    # Qt 6 and the libraries on top of it
    qt6-base-dev qt6-base-dev-tools libqt6sql6-sqlite libqt6sql6-psql
    qt6-svg-dev  # the icons are drawings in SVG
    # the lifecycle test reports application states as the platform does; the sync server lends
    # one TLS context to all its connections, so that returning clients resume their sessions
    qt6-base-private-dev
    qt6-httpserver-dev qt6-websockets-dev libgl-dev
    qcoro-qt6-dev qtkeychain-qt6-dev libsecret-1-0
    # cryptography
    libssl-dev libargon2-dev
    # the vault's big reads use SQLite directly, the library Qt's SQLite driver links
    libsqlite3-dev
    # reading a one-time code's QR image
    libzxing-dev
    # full Unicode case folding
    libicu-dev
    # reference tools the tests cross-check against
    argon2 openssl sqlite3
    # headless GUI, session bus and keyring for the tests
    xvfb xauth dbus dbus-x11 gnome-keyring
    # the accessibility test: the accessibility bus and registry, a screen reader's view of them,
    # and the window focus and clipboard a desktop would give
    at-spi2-core python3-pyatspi xdotool xclip
    # fuzzing the CSV reader
    clang libclang-rt-14-dev
    # the format check CI runs (scripts/check-format.sh)
    clang-format
    # sync server's PostgreSQL backend and its tests
    libpq-dev postgresql
    # fonts so screenshots and offscreen rendering show real glyphs
    fonts-dejavu-core
    # the Debian packages (scripts/package.sh) and their checks (label package): CPack's dependency
    # search, the desktop entry and AppStream validators, lintian, the unit checker, and the window
    # class of the installed program
    dpkg-dev desktop-file-utils appstream lintian systemd x11-utils
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
