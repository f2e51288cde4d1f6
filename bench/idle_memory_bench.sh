#!/bin/bash
# Idle resident memory of the app's main process beside a bare GTK + WebKitGTK window that shows
# the same embedded page (bench/bare_webview.cpp), measured in one run on a headless desktop.
#   bench/idle_memory_bench.sh BUILD_DIR [SETTLE_SECONDS]
# Each program is started, left alone until it has loaded its page and SETTLE_SECONDS more (default
# 8), then its VmRSS is read. Only the main process counts: WebKit's web and network processes
# are the same for both. Aim: ratio <= 1.2.
set -u
BUILD=$(cd "${1:?usage: idle_memory_bench.sh BUILD_DIR [SETTLE_SECONDS]}" && pwd)
SETTLE=${2:-8}
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../scripts/desktop-env.sh"
PIDS=()
T=$(mktemp -d)
cleanup() { local p; for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; desk_env_down; rm -rf "$T"; }
trap cleanup EXIT
desk_env_up >/dev/null

source "$HERE/../tests/test_support/checks.sh"
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

mkdir -p "$T/data"
VOXTREL_DATA_DIR=$T/data "$BUILD/src/voxtrel" >"$T/app.out" 2>"$T/app.err" &
PIDS+=($!)
app=$!
wait_for 60 grep -q 'tray: menu bar item created' "$T/app.err" || { echo "the app did not start"; tail "$T/app.err"; exit 1; }
sleep "$SETTLE"
app_rss=$(rss_kib "$app")

"$BUILD/bench/bare_webview" >"$T/bare.out" 2>"$T/bare.err" &
PIDS+=($!)
bare=$!
wait_for 60 grep -q '^loaded' "$T/bare.out" || { echo "the bare window did not load"; tail "$T/bare.err"; exit 1; }
sleep "$SETTLE"
bare_rss=$(rss_kib "$bare")

printf 'app main process     %8d KiB\n' "$app_rss"
printf 'bare webview window  %8d KiB\n' "$bare_rss"
awk -v a="$app_rss" -v b="$bare_rss" 'BEGIN { printf "ratio app/bare       %8.2f (aim <= 1.2)\n", a / b }'
