#!/bin/bash
# Resident memory of the app's main process over many dictations, on a headless desktop, with
# real parts only: the app is started as a user starts it, the hotkey (Right Control) is held
# through XTest while Debian's test recording "five five" plays into PulseAudio's virtual
# microphone, the system recogniser (PocketSphinx) hears it and the text is pasted into a text
# window of another process. VmRSS is read a second after each dictation (a user's pause, in
# which the recogniser loads its next decoder); at each count it prints that reading and the
# median of the last ten, which the allocator's ups and downs move less.
#   bench/dictation_memory_bench.sh BUILD_DIR [COUNT...]    (counts default: 20 100 300)
# Aim: from 20 to 100 dictations the main process grows by at most 2 MB (2048 KiB).
set -u
BUILD=$(cd "${1:?usage: dictation_memory_bench.sh BUILD_DIR [COUNT...]}" && pwd)
shift
COUNTS=("$@")
[ ${#COUNTS[@]} -gt 0 ] || COUNTS=(20 100 300)
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/dictation_support.sh"
WAIT_STEP=0.05
start_app
start_editor
sleep 2
printf 'dictations  VmRSS KiB  median of last 10  (start: %d KiB)\n' "$(rss_kib "$APP_PID")"

declare -A RSS
SAMPLES=()
median_of_last_10() { printf '%s\n' "${SAMPLES[@]: -10}" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
done_count=0
started=$SECONDS
last=${COUNTS[-1]}
for target in "${COUNTS[@]}"; do
  while [ $done_count -lt "$target" ]; do
    n=$((done_count + 1))
    speak $n
    wait_pasted $n
    done_count=$n
    sleep 1  # a user's pause between two dictations
    SAMPLES+=("$(rss_kib "$APP_PID")")
  done
  RSS[$target]=$(median_of_last_10)
  printf '%10d  %9d  %17d\n' "$target" "${SAMPLES[-1]}" "${RSS[$target]}"
done
echo "($done_count dictations in $((SECONDS - started)) s; typed: $(grep -o 'five five' "$T/typed.txt" | wc -l) times \"five five\")"
if [ -n "${RSS[20]:-}" ] && [ -n "${RSS[100]:-}" ]; then
  awk -v a="${RSS[20]}" -v b="${RSS[100]}" \
    'BEGIN { printf "growth 20 -> 100 (medians): %d KiB, %.1f KiB per dictation (aim <= 2048 KiB)\n", b - a, (b - a) / 80 }'
fi
