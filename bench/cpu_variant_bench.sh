#!/usr/bin/env bash
# Run by hand on the headless desktop's tools: bench/cpu_variant_bench.sh BUILD_DIR [RUNS] [CPUS]
# In one run, in turns, on the cores CPUS (taskset; default 0,1):
#  - the start of the app installed in a folder of its own (scripts/install.sh --folder) with
#    ggml's CPU variants beside it, and of the same install with no variant in it: exec -> the page
#    ready (the main page primes the pill: "pill: lazy window created"), and the main process's
#    CPU to then, its reaped children's included (/proc/<pid>/stat utime+stime+cutime+cstime).
#    Aims: time with / without <= 1.05, CPU with / without <= 1.15.
#  - the first whisper load of a process (bench/cpu_variant_choice_bench.cpp): the engine's choice
#    with the scores kept by an earlier start, and without any (the scorer runs), beside ggml's own
#    in-process choice, each followed by the model's load. Aim: ours / ggml's <= 1.1.
# Prints min / median / max of each and the ratios of the medians.
set -euo pipefail
BUILD=$(cd "${1:?usage: cpu_variant_bench.sh BUILD_DIR [RUNS] [CPUS]}" && pwd)
RUNS=${2:-5}
CPUS=${3:-0,1}
HERE=$(cd "$(dirname "$0")" && pwd)
source "$(dirname "$0")/app_on_desktop.sh"

cmake --build "$BUILD" --target voxtrel cpu_variant_choice_bench >/dev/null
for kind in with without; do
  bash "$HERE/../scripts/install.sh" --prefix "$T/prefix-$kind" --folder "$T/app-$kind" --build "$BUILD" >/dev/null
done
rm -f "$T"/app-without/lib/libggml-cpu-*.so
echo "variants installed: $(ls "$T"/app-with/lib/libggml-cpu-*.so | wc -l) with, $(ls "$T"/app-without/lib/libggml-cpu-*.so 2>/dev/null | wc -l) without"
desk_env_up >/dev/null
TICKS=$(getconf CLK_TCK)

# One start: "<seconds to the page> <CPU seconds of the main process to then>".
start_once() {
  local kind=$1 data="$T/data-$1" t0 t1 cpu
  rm -rf "$data"; mkdir -p "$data"
  t0=$(date +%s.%N)
  VOXTREL_DATA_DIR=$data taskset -c "$CPUS" "$T/app-$kind/voxtrel" >/dev/null 2>"$T/$kind.err" &
  APP=$!
  while ! grep -qs 'pill: lazy window created' "$T/$kind.err"; do
    kill -0 "$APP" 2>/dev/null || { echo "the app ($kind) ended" >&2; tail "$T/$kind.err" >&2; exit 1; }
    sleep 0.01
  done
  t1=$(date +%s.%N)
  cpu=$(awk -v hz="$TICKS" '{print ($14 + $15 + $16 + $17) / hz}' "/proc/$APP/stat")
  kill "$APP"; wait "$APP" 2>/dev/null || true; APP=
  awk "BEGIN {print $t1 - $t0, $cpu}"
}

stats() { sort -g | awk '{a[NR]=$1} END {m = (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2; printf "%.3f %.3f %.3f\n", a[1], m, a[NR]}'; }

start_once with >/dev/null; start_once without >/dev/null  # warm-up: page cache
for _ in $(seq "$RUNS"); do
  for kind in with without; do start_once "$kind" >>"$T/$kind.starts"; done
done

python3 "$HERE/../scripts/models/make_whisper_test_model.py" "$T/model.bin" --state 384 >/dev/null
choice="$BUILD/bench/cpu_variant_choice_bench"
taskset -c "$CPUS" "$choice" ours "$T/model.bin" "$T/kept" >/dev/null 2>&1  # keeps the scores
for _ in $(seq "$RUNS"); do
  taskset -c "$CPUS" "$choice" ours "$T/model.bin" "$T/kept" >>"$T/kept.loads" 2>/dev/null
  taskset -c "$CPUS" "$choice" ours "$T/model.bin" >>"$T/scored.loads" 2>/dev/null
  taskset -c "$CPUS" "$choice" ggml "$T/model.bin" >>"$T/ggml.loads" 2>/dev/null
done

printf 'runs %d in turns on cores %s; min / median / max\n' "$RUNS" "$CPUS"
for kind in with without; do
  read -r lo1 med1 hi1 < <(cut -d' ' -f1 "$T/$kind.starts" | stats)
  read -r lo2 med2 hi2 < <(cut -d' ' -f2 "$T/$kind.starts" | stats)
  printf 'start %-8s page ready s %s / %s / %s   main CPU s %s / %s / %s\n' "$kind" "$lo1" "$med1" "$hi1" "$lo2" "$med2" "$hi2"
  eval "time_$kind=$med1 cpu_$kind=$med2"
done
awk -v a="$time_with" -v b="$time_without" -v c="$cpu_with" -v d="$cpu_without" \
  'BEGIN {printf "ratio with/without: page ready %.3f (aim <= 1.05), main CPU %.3f (aim <= 1.15)\n", a/b, c/d}'
for kind in kept scored ggml; do
  read -r lo med hi < <(stats <"$T/$kind.loads")
  printf 'first whisper load (%-6s) ms %s / %s / %s\n' "$kind" "$lo" "$med" "$hi"
  eval "load_$kind=$med"
done
awk -v k="$load_kept" -v s="$load_scored" -v g="$load_ggml" \
  'BEGIN {printf "ratio to ggml in-process: kept scores %.3f, scored now %.3f (aim <= 1.1)\n", k/g, s/g}'
