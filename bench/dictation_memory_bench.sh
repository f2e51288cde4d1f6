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
APP=$BUILD/src/voxtrel
EDITOR_BIN=$BUILD/tests/text_injection/clipboard_peer
KEYS=$BUILD/tests/press_keys
RECORDING=/usr/share/pocketsphinx/test/data/cards/004.wav
for f in "$APP" "$EDITOR_BIN" "$KEYS" "$RECORDING"; do [ -e "$f" ] || { echo "missing $f"; exit 2; }; done

source "$HERE/../scripts/desktop-env.sh"
T=$(mktemp -d)
APP_PID= EDITOR_PID=
cleanup() {
  local p
  for p in $EDITOR_PID $APP_PID; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  desk_env_down
  rm -rf "$T"
}
trap cleanup EXIT
desk_env_up >/dev/null

WAIT_STEP=0.05
source "$HERE/../tests/test_support/checks.sh"
count_is() { [ "$(grep -cF -- "$1" "$T/app.log")" -ge "$2" ]; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# The only help the app gets: the page's settings push (engine "apple": the system recogniser).
cat >"$T/settings.js" <<'JS'
(function () {
  if (location.search.includes("view=pill")) return;
  window.webkit.messageHandlers.voxtrel.postMessage({kind: "invoke", cmd: "set_stt_config", args: {
      engine: "apple", language: "en", keywords: [], formattingEnabled: false, formattingPrompt: ""}});
})();
JS
export VOXTREL_DATA_DIR=$T/data XDG_DATA_HOME=$T/xdg-data XDG_CONFIG_HOME=$T/xdg-config
mkdir -p "$VOXTREL_DATA_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
VOXTREL_TEST_SCRIPT=$T/settings.js "$APP" >"$T/app.out" 2>"$T/app.log" &
APP_PID=$!
wait_for 60 count_is "audio_stream: config set" 1 || { echo "the app did not take its settings"; tail "$T/app.log"; exit 1; }
"$EDITOR_BIN" editor "$T/typed.txt" >"$T/editor.out" 2>/dev/null &
EDITOR_PID=$!
wait_for 10 grep -q '^WINDOW=' "$T/editor.out" || { echo "no text window"; exit 1; }
xdotool windowfocus --sync "$(sed -n 's/^WINDOW=//p' "$T/editor.out" | head -1)"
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
    "$KEYS" +Control_R
    wait_for 10 count_is "audio_stream: starting recording" $n || { echo "dictation $n did not start"; tail "$T/app.log"; exit 1; }
    paplay -d micfeed "$RECORDING"
    "$KEYS" 300 -Control_R
    wait_for 30 count_is "Text injected OK" $n || { echo "dictation $n was not pasted"; tail "$T/app.log"; exit 1; }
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
