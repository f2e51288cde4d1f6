#!/usr/bin/env bash
# Configures and builds into build/: every target, or only the ones named (scripts/build.sh voxtrel).
# The build itself installs the page's npm packages when they changed and rebuilds and re-embeds the
# page when its sources changed, so an unchanged tree builds in a moment.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build build --parallel "$(nproc)" "${targets[@]}"
