#!/bin/bash
# Time from `bash scripts/run.sh` to the app's start line, on a fresh clone (first run: packages,
# page and app built) and again on the unchanged tree (second run), in one run on a headless
# desktop. The system packages must be installed already (scripts/install-deps.sh).
#   bench/run_script_bench.sh [SOURCE_DIR]
set -u
SRC=$(cd "${1:-$(dirname "$0")/..}" && pwd)
source "$(dirname "$0")/app_on_desktop.sh"
desk_env_up >/dev/null
git clone -q "$SRC" "$T/clone"
mkdir -p "$T/data"

run_once() {  # run_once LABEL: seconds until the start line, then stops the app
  local started=$EPOCHREALTIME
  (cd "$T/clone" && VOXTREL_DATA_DIR=$T/data exec bash scripts/run.sh) >"$T/$1.out" 2>"$T/$1.err" &
  APP=$!
  local deadline=$((SECONDS + 1800))
  until grep -q '^Voxtrel: Accessibility' "$T/$1.out"; do
    if [ $SECONDS -ge $deadline ] || ! kill -0 "$APP" 2>/dev/null; then
      echo "$1 run: no start line"; tail -n 20 "$T/$1.err"; exit 1
    fi
    sleep 0.05
  done
  local ended=$EPOCHREALTIME
  kill "$APP"; wait "$APP" 2>/dev/null; APP=
  awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.2f", b - a }' >"$T/$1.seconds"
}
run_once first
run_once second
first=$(cat "$T/first.seconds") second=$(cat "$T/second.seconds")
printf 'first run.sh to the start line   %8.2f s (fresh clone)\n' "$first"
printf 'second run.sh to the start line  %8.2f s (unchanged tree)\n' "$second"
awk -v f="$first" -v s="$second" 'BEGIN { printf "second / first                   %8.3f\n", s / f }'
