#!/usr/bin/env bash
# Fails when the page's modules under web/src import each other in a circle (type-only imports
# count too); see web/scripts/check-cycles.mjs. Needs the page's npm packages (web-packages.sh).
set -euo pipefail
cd "$(dirname "$0")/../web"
exec node scripts/check-cycles.mjs "$@"
