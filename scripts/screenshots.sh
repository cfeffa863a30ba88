#!/usr/bin/env bash
# scripts/screenshots.sh OUTDIR: one PNG per screen and dialog, for looking at the program without
# running it by hand. The program itself is started once under a virtual display in a throw-away
# profile and its first page photographed; the screens and dialogs are then taken from the real
# widgets over a temporary vault with demo entries that have long site names and long notes of
# several lines (build/tests/gui/vz-screenshots): first run and restore, the vault and its dialogs,
# a narrow window, the settings with categories, token, idle time, biometric unlock, the export
# dialogs, the import (idle, busy, result) and closing the vault.
set -euo pipefail
if [ $# -ne 1 ]; then
    echo "usage: $0 OUTDIR" >&2
    exit 2
fi
mkdir -p "$1"
out=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh

profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
export HOME="$profile/home"
export XDG_CONFIG_HOME="$profile/config" XDG_DATA_HOME="$profile/data" XDG_CACHE_HOME="$profile/cache"
export XDG_RUNTIME_DIR="$profile/runtime"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset QT_QPA_PLATFORM

# The real program on a display the size of its window: no vault in this profile, so the welcome page.
xvfb-run -a -s "-screen 0 960x680x24" bash -c '
    ./build/host/vazuzi-zadaz &
    program=$!
    status=0
    ./build/tests/gui/vz-screenshots --screen "$1/00-program-first-page.png" || status=$?
    kill "$program" 2>/dev/null || true
    wait "$program" 2>/dev/null || true
    exit "$status"
' screenshots "$out"
echo "$out/00-program-first-page.png"

QT_QPA_PLATFORM=offscreen ./build/tests/gui/vz-screenshots "$out"
