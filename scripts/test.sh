#!/usr/bin/env bash
# Installs what the tests need as well, builds and runs every test: web unit and browser tests,
# then all C++ and end-to-end tests under a headless desktop (Xvfb + D-Bus + PulseAudio with a
# virtual microphone). Prints how long each phase took, then ends with ctest's summary.
set -euo pipefail
cd "$(dirname "$0")/.."
phase_lines=()
phase_started=0
phase_begin() { phase_started=$(date +%s); }
phase_end() {  # phase_end NAME: records the time since phase_begin under NAME
  local line
  line=$(printf 'time: %-16s %5d s' "$1" $(($(date +%s) - phase_started)))
  phase_lines+=("$line")
  echo "$line"
}

phase_begin
bash scripts/install-deps.sh --tests
# A build folder configured by run.sh before the test packages were there has no tests yet.
if grep -q '^VOXTREL_TESTS_SKIPPED:INTERNAL=1$' build/CMakeCache.txt 2>/dev/null; then
  cmake -S . -B build >/dev/null
fi
phase_end packages
phase_begin
bash scripts/check-includes.sh
bash scripts/check-page-cycles.sh
phase_end checks
# The unit tests built with AddressSanitizer and UndefinedBehaviorSanitizer in a build of their
# own; they need no desktop. Undefined behaviour ends the test that hit it. They run first, so
# that a throwaway checkout can drop that build before the plain one takes its room. The full run
# below still closes with ctest's summary of every test.
sanitize_status=0
phase_begin
bash scripts/sanitize-unit-tests.sh build
phase_end "sanitizer build"
phase_begin
bash scripts/sanitize-unit-tests.sh test || sanitize_status=$?
phase_end "sanitizer tests"
phase_begin
bash scripts/build.sh
phase_end "plain build"
web_status=0
if [ -f web/package.json ]; then
  phase_begin
  (cd web && npm test --silent)
  phase_end vitest
  # The built page in headless Chromium (no display needed); ctest still runs when it fails.
  phase_begin
  (cd web && npm run test:browser --silent) || web_status=$?
  phase_end "browser suite"
fi
source scripts/desktop-env.sh
trap desk_env_down EXIT
desk_env_up >/dev/null
status=0
phase_begin
(cd build && ctest --output-on-failure --timeout 600 -j "$(nproc)") | tee build/ctest-output.log || status=$?
phase_end ctest
# The phases once more together, then ctest's summary again, so that the run still ends with it.
printf '%s\n' "${phase_lines[@]}"
sed -n '/tests passed, .* tests failed out of/,$p' build/ctest-output.log
[ "$status" -ne 0 ] || status=$web_status
[ "$status" -ne 0 ] || status=$sanitize_status
exit "$status"
