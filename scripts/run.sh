#!/usr/bin/env bash
# Installs what is missing, builds the app (not the tests) and starts it on the current X11 session.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${DISPLAY:-}" ]; then
  echo "run.sh: DISPLAY is not set: start Voxtrel from a terminal inside an X11 desktop session (bash scripts/test.sh runs everything headless)" >&2
  exit 2
fi
bash scripts/install-deps.sh
bash scripts/build.sh voxtrel
exec ./build/src/voxtrel "$@"
