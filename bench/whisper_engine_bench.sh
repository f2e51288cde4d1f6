#!/usr/bin/env bash
# Run by hand: bench/whisper_engine_bench.sh BUILD_DIR [RUNS]
# Times the whisper engine (load + transcribe, bench/whisper_engine_bench.cpp) against
# whisper.cpp's whisper-cli, built from the same source tree with the same ggml options, on one
# generated model (--state 384) and one 30 s WAV, with matched settings. Runs are interleaved,
# the medians are compared; prints the ratio engine / whisper-cli.
set -euo pipefail
build=$(realpath "$1")
runs=${2:-9}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target whisper_engine_bench whisper_cli_bench >/dev/null
engine="$build/bench/whisper_engine_bench"
cli="$build/bench/whisper-cli/bin/whisper-cli"

python3 "$here/../scripts/models/make_whisper_test_model.py" "$work/model.bin" --state 384 \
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

seconds() { local t0 t1; t0=$(date +%s.%N); "$@" >"$work/out" 2>/dev/null; t1=$(date +%s.%N); awk "BEGIN {print $t1 - $t0}"; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# One warm-up each (page cache), then interleaved runs.
"$engine" "$work/model.bin" "$work/audio.wav" >/dev/null 2>&1
"$cli" -m "$work/model.bin" -f "$work/audio.wav" -t 4 -bs 1 -bo 1 -nfa -sns -l en -np >/dev/null 2>&1
: >"$work/engine.times"; : >"$work/cli.times"
for _ in $(seq "$runs"); do
  seconds "$engine" "$work/model.bin" "$work/audio.wav" >>"$work/engine.times"
  seconds "$cli" -m "$work/model.bin" -f "$work/audio.wav" -t 4 -bs 1 -bo 1 -nfa -sns -l en -np >>"$work/cli.times"
done
"$engine" "$work/model.bin" "$work/audio.wav" 2>/dev/null | sed 's/^/engine text:      /'
"$cli" -m "$work/model.bin" -f "$work/audio.wav" -t 4 -bs 1 -bo 1 -nfa -sns -l en -np 2>/dev/null | sed 's/^/whisper-cli text: /'
e=$(median <"$work/engine.times"); c=$(median <"$work/cli.times")
printf 'runs %d  median engine %.3f s  whisper-cli %.3f s  ratio %.3f\n' "$runs" "$e" "$c" "$(awk "BEGIN {print $e / $c}")"
