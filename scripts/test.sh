#!/usr/bin/env bash
# Installs what is missing, builds and runs every test (headless).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
export QT_QPA_PLATFORM=offscreen
cd build
ctest --output-on-failure --parallel "$(nproc)" "$@"
# The CSV reader's timed fuzzing run, which plain ctest leaves out; with arguments (one area, one
# test) only when they ask for it.
if [ $# -eq 0 ]; then
    ctest --output-on-failure -C Fuzz -L fuzz
fi
