#!/usr/bin/env bash
# Run by hand: bench/whisper_file_check_bench.sh BUILD_DIR [ROUNDS]
# The whisper model file check beside the library's load, on the largest generated model
# (--state 384, as whisper_engine_bench.sh uses).
set -euo pipefail
build=$(realpath "$1")
rounds=${2:-9}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake --build "$build" --target whisper_file_check_bench >/dev/null
python3 "$here/../scripts/models/make_whisper_test_model.py" "$work/model.bin" --state 384 \
  --text "The quick brown fox jumps over the lazy dog." >/dev/null
"$build/bench/whisper_file_check_bench" "$work/model.bin" "$rounds"
