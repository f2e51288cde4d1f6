#!/usr/bin/env bash
# Installs what the tests need as well, builds and runs every test: web unit and browser tests,
# then all C++ and end-to-end tests under a headless desktop (Xvfb + D-Bus + PulseAudio with a
# virtual microphone). Ends with ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --tests
# A build folder configured by run.sh before the test packages were there has no tests yet.
if grep -q '^VOXTREL_TESTS_SKIPPED:INTERNAL=1$' build/CMakeCache.txt 2>/dev/null; then
  cmake -S . -B build >/dev/null
fi
bash scripts/check-includes.sh
bash scripts/check-page-cycles.sh
# The unit tests built with AddressSanitizer and UndefinedBehaviorSanitizer in a build of their
# own; they need no desktop. Undefined behaviour ends the test that hit it. They run first, so
# that a throwaway checkout can drop that build before the plain one takes its room. The full run
# below still closes with ctest's summary of every test.
sanitize_status=0
bash scripts/sanitize-unit-tests.sh || sanitize_status=$?
bash scripts/build.sh
web_status=0
if [ -f web/package.json ]; then
  (cd web && npm test --silent)
  # The built page in headless Chromium (no display needed); ctest still runs when it fails.
  (cd web && npm run test:browser --silent) || web_status=$?
fi
source scripts/desktop-env.sh
trap desk_env_down EXIT
desk_env_up >/dev/null
cd build
status=0
ctest --output-on-failure --timeout 600 -j "$(nproc)" || status=$?
[ "$status" -ne 0 ] || status=$web_status
[ "$status" -ne 0 ] || status=$sanitize_status
exit "$status"
