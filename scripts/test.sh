#!/usr/bin/env bash
# Installs, builds and runs every test: web unit tests, then all C++ and end-to-end tests under a
# headless desktop (Xvfb + D-Bus + PulseAudio with a virtual microphone). Ends with ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
if [ -f web/package.json ]; then
  (cd web && npm test --silent)
fi
source scripts/desktop-env.sh
trap desk_env_down EXIT
desk_env_up >/dev/null
cd build
status=0
ctest --output-on-failure --timeout 600 -j "$(nproc)" || status=$?
exit "$status"
