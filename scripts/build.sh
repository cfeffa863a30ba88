#!/usr/bin/env bash
# Configures and builds the project in ./build (optimised).
set -euo pipefail
cd "$(dirname "$0")/.."
# Let ccache share results between clones in different folders (CI builds a fresh clone).
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --parallel "$(nproc)"
