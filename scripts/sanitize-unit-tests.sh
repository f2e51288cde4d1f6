#!/usr/bin/env bash
# Builds into build-asan/ with AddressSanitizer and UndefinedBehaviorSanitizer and runs the unit
# tests there (ctest -L unit). `build` or `test` as the argument does only that half (scripts/test.sh
# times them apart); with none, both, and it prints how long configuring, building and running took.
# With VOXTREL_REMOVE_SANITIZER_BUILD=1 the build is removed once its tests ran. Of ggml's CPU
# variants this build makes only the baseline one its tests use (cmake/SpeechEngines.cmake),
# which saves about 380 CPU-seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
step=${1:-all}
case "$step" in
  all | build | test) ;;
  *) echo "usage: scripts/sanitize-unit-tests.sh [build|test]" >&2; exit 2 ;;
esac
# Discovery runs the test binaries during the build, so the options apply to the build too.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/scripts/sanitize-leaks.supp:print_suppressions=0}"
started=$(date +%s)
configured=$started
built=$started
if [ "$step" != test ]; then
  [ -f build-asan/build.ninja ] ||
    cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOXTREL_SANITIZE=ON >/dev/null
  configured=$(date +%s)
  # Only the unit tests and what they need: the desktop tests and benchmarks never run here.
  cmake --build build-asan --parallel "$(nproc)" --target voxtrel_unit_tests
  built=$(date +%s)
fi
[ "$step" != build ] || exit 0
status=0
(cd build-asan && ctest -L unit --output-on-failure --timeout 600 -j "$(nproc)") || status=$?
# A throwaway checkout (CI) keeps nothing of this build but what it printed.
[ "${VOXTREL_REMOVE_SANITIZER_BUILD:-0}" != 1 ] || rm -rf build-asan
[ "$step" = test ] ||
  echo "sanitizer run: configure $((configured - started)) s, build $((built - configured)) s, unit tests $(($(date +%s) - built)) s"
exit "$status"
