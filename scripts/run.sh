#!/usr/bin/env bash
# Installs, builds and starts the app on the current desktop session.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
exec ./build/src/voxtrel "$@"
