#!/usr/bin/env bash
# Configures and builds everything (web page first: the backend embeds it) into build/.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -f web/package.json ]; then
  [ -d web/node_modules ] || (cd web && npm ci --no-audit --no-fund --loglevel=error)
  (cd web && npm run build --silent)
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel "$(nproc)"
