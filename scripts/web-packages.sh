#!/usr/bin/env bash
# Installs the page's npm packages unless web/node_modules already holds what web/package.json and
# web/package-lock.json name (a stamp in node_modules keeps their hash), so a second run costs nothing.
set -euo pipefail
cd "$(dirname "$0")/../web"
[ -f package-lock.json ] || exit 0
stamp=node_modules/.voxtrel-packages.sha256
want=$(cat package.json package-lock.json | sha256sum | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
  exit 0
fi
npm ci --no-audit --no-fund --no-update-notifier --loglevel=error
echo "$want" >"$stamp"
