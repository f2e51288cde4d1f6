#!/usr/bin/env bash
# Run by hand: bench/whisper_engine_bench.sh BUILD_DIR [RUNS]
# Times one whole run (load + transcribe 30 s of audio, 4 threads, greedy, matched settings) of
#   engine         the whisper engine with the CPU variant it chooses (bench/whisper_engine_bench.cpp)
#   cli-native     whisper.cpp's whisper-cli from the same sources built for this CPU (GGML_NATIVE=ON)
#   cli-avx2       whisper-cli built as the engine was before its CPU variants: static,
#                  GGML_NATIVE=OFF, which switches AVX, AVX2, FMA, F16C and BMI2 on
#   engine-haswell the engine held to the variant with that same instruction set
# on the largest model scripts/models/make_whisper_test_model.py writes: --state 1280 (the width of
# whisper large) with its one encoder and one decoder layer. The runs go in turns; prints
# min / median / max of each and the ratios of the medians to the engine's.
set -euo pipefail
build=$(realpath "$1")
runs=${2:-9}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target whisper_engine_bench whisper_cli_native_bench whisper_cli_avx2_bench >/dev/null
engine="$build/bench/whisper_engine_bench"
cli_native="$build/bench/whisper-cli-native/bin/whisper-cli"
cli_avx2="$build/bench/whisper-cli-avx2/bin/whisper-cli"
mkdir "$work/haswell"
cp "$build/bin/libggml-cpu-haswell.so" "$work/haswell/"

python3 "$here/../scripts/models/make_whisper_test_model.py" "$work/model.bin" --state 1280 \
  --text "The quick brown fox jumps over the lazy dog." >/dev/null
python3 - "$work/audio.wav" <<'PY'
import math, random, struct, sys, wave
rate, seconds = 16000, 30
rnd = random.Random(3)
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate)
    frames = bytearray()
    for i in range(rate * seconds):
        v = 6000 * rnd.gauss(0, 1) + 8000 * math.sin(2 * math.pi * 220 * i / rate)
        frames += struct.pack("<h", max(-32768, min(32767, int(v))))
    w.writeframes(bytes(frames))
PY

cli_args=(-m "$work/model.bin" -f "$work/audio.wav" -t 4 -bs 1 -bo 1 -nfa -sns -l en -np)
run_engine() { "$engine" "$work/model.bin" "$work/audio.wav"; }
run_cli_native() { "$cli_native" "${cli_args[@]}"; }
run_cli_avx2() { "$cli_avx2" "${cli_args[@]}"; }
run_engine_haswell() { "$engine" "$work/model.bin" "$work/audio.wav" "$work/haswell"; }
names=(engine cli_native cli_avx2 engine_haswell)

seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >"$work/out" 2>"$work/err"; t1=$(date +%s.%N); awk "BEGIN {print $t1 - $t0}"; }
stats() { sort -g "$1" | awk '{a[NR]=$1} END {m = (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2; printf "%.3f %.3f %.3f\n", a[1], m, a[NR]}'; }

# One warm-up each (page cache), showing what each says, then the runs in turns.
for name in "${names[@]}"; do
  "run_$name" >"$work/out" 2>"$work/err"
  printf '%-15s text: %s' "$name" "$(tr -d '\n' <"$work/out")"
  grep -h '^CPU variant' "$work/err" | sed 's/^/  /' || echo
  : >"$work/$name.times"
done
for _ in $(seq "$runs"); do
  for name in "${names[@]}"; do seconds "run_$name" >>"$work/$name.times"; done
done
read -r _ engine_median _ < <(stats "$work/engine.times")
printf 'runs %d (in turns), seconds per run: min / median / max, and median / engine median\n' "$runs"
for name in "${names[@]}"; do
  read -r lo med hi < <(stats "$work/$name.times")
  printf '%-15s %7.3f %7.3f %7.3f   ratio engine/%s %.3f\n' "$name" "$lo" "$med" "$hi" "$name" "$(awk "BEGIN {print $engine_median / $med}")"
done
