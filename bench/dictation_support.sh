# Sourced by the dictation benchmarks after they set BUILD and HERE: the app, a text window of
# another process and the recording, a headless desktop torn down on exit, the page's settings
# push (the app's only help), one dictation as a user makes it, and the timing helpers (now_ms,
# stats: min / median / max). DICTATION_LOG=FILE keeps the app's log there.
# shellcheck shell=bash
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
  [ -n "${DICTATION_LOG:-}" ] && cp "$T/app.log" "$DICTATION_LOG"
  desk_env_down
  rm -rf "$T"
}
trap cleanup EXIT
desk_env_up >/dev/null

source "$HERE/../tests/test_support/checks.sh"
now_ms() { echo $(($(date +%s%N) / 1000000)); }
stats() {  # min / median / max of the arguments
  printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END { printf "%d / %d / %d", v[1], v[int((NR + 1) / 2)], v[NR] }'
}
count_is() { [ "$(grep -scF -- "$1" "$T/app.log")" -ge "$2" ]; }
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# The page's settings push (engine "apple": the system recogniser).
cat >"$T/settings.js" <<'JS'
(function () {
  if (location.search.includes("view=pill")) return;
  window.webkit.messageHandlers.voxtrel.postMessage({kind: "invoke", cmd: "set_stt_config", args: {
      engine: "apple", language: "en", keywords: [], formattingEnabled: false, formattingPrompt: ""}});
})();
JS
export VOXTREL_DATA_DIR=$T/data XDG_DATA_HOME=$T/xdg-data XDG_CONFIG_HOME=$T/xdg-config
mkdir -p "$VOXTREL_DATA_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"

start_editor() {  # the text window, focused
  "$EDITOR_BIN" editor "$T/typed.txt" >"$T/editor.out" 2>/dev/null &
  EDITOR_PID=$!
  wait_for 10 grep -qs '^WINDOW=' "$T/editor.out" || { echo "no text window"; exit 1; }
  xdotool windowfocus --sync "$(sed -n 's/^WINDOW=//p' "$T/editor.out" | head -1)"
}
start_app() {  # the app, once it has taken its settings
  VOXTREL_TEST_SCRIPT=$T/settings.js "$APP" >"$T/app.out" 2>"$T/app.log" &
  APP_PID=$!
  wait_for 60 count_is "audio_stream: config set" 1 || { echo "the app did not take its settings"; tail "$T/app.log"; exit 1; }
}
speak() {  # speak N: the Nth dictation, from holding the hotkey to letting it go
  "$KEYS" +Control_R
  wait_for 10 count_is "audio_stream: starting recording" "$1" || { echo "dictation $1 did not start"; tail "$T/app.log"; exit 1; }
  paplay -d micfeed "$RECORDING"
  "$KEYS" 300 -Control_R
}
wait_pasted() {  # wait_pasted N: until the Nth text is pasted
  wait_for 90 count_is "Text injected OK" "$1" || { echo "dictation $1 was not pasted"; tail "$T/app.log"; exit 1; }
}
