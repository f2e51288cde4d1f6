#!/bin/bash
# Back-to-back dictations through the real app on a headless desktop, as a user dictates: the app
# is started, SETTLE seconds later the hotkey (Right Control) is held through XTest while Debian's
# test recording plays into PulseAudio's virtual microphone, released, and the text is pasted
# into a text window of another process; then a pause of PAUSE seconds, and again, COUNT times.
# The engine is the system recogniser (PocketSphinx). Printed, from one run:
#  - key release -> text pasted: the first dictation after the start beside the later ones
#    (min / median / max), and first / median of the later. Aim: <= 1.1.
#  - the main process's resident size after the first dictation and after the last one.
#    Aim: the last within 30 MB (30720 KiB) of the first.
#  - CPU time of the main process in the pause after each text was pasted (min / median / max),
#    beside the same length of time at rest before the first dictation. Aim: < 50 ms.
#   bench/dictation_bench.sh BUILD_DIR [COUNT] [PAUSE] [SETTLE]    (defaults 20, 1, 5)
# DICTATION_LOG=FILE keeps the app's log there (bench/dictation_support.sh).
set -u
BUILD=$(cd "${1:?usage: dictation_bench.sh BUILD_DIR [COUNT] [PAUSE] [SETTLE]}" && pwd)
COUNT=${2:-20}
PAUSE=${3:-1}
SETTLE=${4:-5}
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/dictation_support.sh"
WAIT_STEP=0.01
cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{print int(($14 + $15) * 1000 / hz)}' "/proc/$1/stat"; }
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END { print v[int((NR + 1) / 2)] }'; }

start_editor
start_app
sleep "$SETTLE"
rest0=$(cpu_ms "$APP_PID")
sleep "$PAUSE"
rest_ms=$(($(cpu_ms "$APP_PID") - rest0))

LATENCY=() AFTER=()
for n in $(seq 1 "$COUNT"); do
  speak "$n"
  released=$(now_ms)
  wait_pasted "$n"
  LATENCY+=($(($(now_ms) - released)))
  c0=$(cpu_ms "$APP_PID")
  sleep "$PAUSE"  # a user's pause between two dictations
  AFTER+=($(($(cpu_ms "$APP_PID") - c0)))
  [ "$n" -eq 1 ] && rss_first=$(rss_kib "$APP_PID")
done
rss_last=$(rss_kib "$APP_PID")

later=("${LATENCY[@]:1}")
echo "$COUNT dictations of $(basename "$RECORDING"), ${PAUSE} s apart; $(grep -c 'Text injected OK' "$T/app.log") pasted"
printf 'key release -> text pasted, ms:  first %d   later min / median / max %s\n' "${LATENCY[0]}" "$(stats "${later[@]}")"
awk -v f="${LATENCY[0]}" -v m="$(median "${later[@]}")" 'BEGIN { printf "  first / median of later: %.2f (aim <= 1.1)\n", f / m }'
printf 'main process VmRSS: after the first %d KiB, after the last %d KiB: %+d KiB (aim within 30720)\n' \
  "$rss_first" "$rss_last" $((rss_last - rss_first))
printf 'main process CPU in the %s s after each paste, ms: min / median / max %s   (at rest: %d)   (aim < 50)\n' \
  "$PAUSE" "$(stats "${AFTER[@]}")" "$rest_ms"
