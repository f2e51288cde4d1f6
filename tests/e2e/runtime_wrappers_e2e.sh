#!/bin/bash
# Both resident runtimes started through wrapper scripts that do not exec, as a user's own
# installation may name them, driven the way a user drives the app on the headless desktop:
#   tests/e2e/runtime_wrappers_e2e.sh BUILD_DIR
# VOXTREL_LITERT_LM_BIN and VOXTREL_LLAMA_SERVER_BIN name "#!/bin/sh" scripts that run the
# stand-ins as their children. In the settings the user picks, with the pointer, speech with
# cleanup, the system recogniser and the small cleanup model; one dictation is cleaned by the
# llama-server stand-in. Then the end-to-end option, which brings the Gemma model (both models are
# already in the models folder); the next dictation is transcribed by the Gemma stand-in. Then the app quits
# (SIGTERM, as the session's end does; the tray's quit ends it the same way): no process of either
# runtime is left.
# Screenshots go to the artifacts folder; the logs stay in the run's folder only when it failed
# (checks.sh's finish_run, both printed at the end).
set -u
BUILD=$(cd "${1:?usage: runtime_wrappers_e2e.sh BUILD_DIR}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
APP=$BUILD/src/voxtrel
EDITOR_BIN=$BUILD/tests/text_injection/clipboard_peer
LLAMA_STAND_IN=$BUILD/tests/formatting_engine/stand-in/llama-server
LITERT_STAND_IN=$BUILD/tests/gemma_engine/stand-in/litert-lm
RAW=/usr/share/pocketsphinx/test/data/goforward.raw
for f in "$APP" "$BUILD/tests/press_keys" "$EDITOR_BIN" "$LLAMA_STAND_IN" "$LITERT_STAND_IN" "$RAW"; do
  [ -e "$f" ] || { echo "missing $f"; exit 2; }
done

source "$HERE/../../scripts/desktop-env.sh"
source "$HERE/../test_support/checks.sh"
source "$HERE/drive_app.sh"
begin_run runtime-wrappers-e2e
desk_env_up >/dev/null || exit 2  # in a folder of its own: sockets' paths below $RUN could grow too long
XT=$BUILD/tests/press_keys
sox -q -t raw -r 16000 -e signed -b 16 -c 1 "$RAW" "$RUN/goforward.wav" || exit 2

# The page's events and where the controls the script clicks are, through the bridge.
write_hook "$RUN/hook.js" '{
    "end-to-end": "[data-switch=\"option\"] [data-value=\"e2e\"]",
  }'

export VOXTREL_DATA_DIR=$RUN/data XDG_DATA_HOME=$RUN/xdg-data XDG_CONFIG_HOME=$RUN/xdg-config
MODELS=$VOXTREL_DATA_DIR/models
mkdir -p "$MODELS" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$RUN/bin" "$RUN/llama"
# Finished downloads: the Gemma stand-in answers with its model file's text.
printf 'gguf' >"$MODELS/Qwen3-0.6B-Q4_K_M.gguf"
printf 'hello from the wrapped runtimes' >"$MODELS/gemma-4-E2B-it.litertlm"
# The stand-ins copied here, so that every process of theirs names this run's folder.
cp "$LLAMA_STAND_IN" "$LITERT_STAND_IN" "$RUN/bin/"
for name in llama-server litert-lm; do
  printf '#!/bin/sh\nexport WRAPPED=1\n%s "$@"\n' "$RUN/bin/$name" >"$RUN/bin/$name-wrapper"
  chmod 755 "$RUN/bin/$name-wrapper"
done
export VOXTREL_LLAMA_SERVER_BIN=$RUN/bin/llama-server-wrapper VOXTREL_LITERT_LM_BIN=$RUN/bin/litert-lm-wrapper
export LLAMA_STAND_IN_DIR=$RUN/llama
runtime_processes() { ps -eo pid=,stat=,args= | grep -F -- "$RUN/bin/" | grep -v -e ' Z' -e grep; }
# The runtimes' own processes: their keepers (and the keepers' sentinels) carry the program's command
# line after their own.
runtime_own_processes() { runtime_processes | grep -v voxtrel-runtime-keeper; }
# The app's child that holds a runtime is its keeper, a program of its own, not a copy of the app.
keepers_are_their_own() {
  local holders
  holders=$(ps --ppid "$APP_PID" -o args= | grep -F -- "$RUN/bin/")
  [ -n "$holders" ] && ! grep -v -q "^$BUILD/src/voxtrel-runtime-keeper " <<<"$holders"
}
printf 'clipboard before the dictation' | xclip -selection clipboard

VOXTREL_TEST_SCRIPT=$RUN/hook.js "$APP" >"$RUN/app.stdout" 2>"$RUN/app.log" &
APP_PID=$!
check "page pushed the settings" wait_for 60 log_has "audio_stream: config set (engine=apple, lang=en"
check "page listens to the backend" wait_for 30 log_has "FRONTEND: all backend event listeners registered"

start_editor "$EDITOR_BIN"
find_main_window

check "opened Settings" click settings shown engine-tab
check "opened the engine tab" click engine-tab shown advanced
check "chose the local models" click advanced shown with-cleanup
check "chose speech with cleanup" click with-cleanup log_has "formatting=true, formatting_prompt="
check "chose the system recogniser with cleanup" click recogniser log_has \
  "audio_stream: config set (engine=apple, lang=en, keywords=0, formatting=true"
check "chose the small cleanup model" click fmt-small log_has "formatter: starting resident model Qwen3-0.6B-Q4_K_M.gguf"
check "the wrapped llama-server became ready" wait_for 30 log_has "formatter: resident model ready Qwen3-0.6B-Q4_K_M.gguf"
check "the llama-server runs as a wrapper with its server beneath" \
  [ "$(runtime_own_processes | grep -c -e llama-server-wrapper -e 'bin/llama-server -m')" -eq 2 ]
check "the runtime's keeper is a program of its own" keepers_are_their_own
sleep 0.3 && import -window root "$RUN/engine-tab-cleanup.png"

check "the first dictation completed" dictate 1 "$RUN/goforward.wav"
check "the wrapped server cleaned the transcript" wait_for 30 log_has "formatting_engine: resident formatter ran in "
check "its answer was pasted" wait_for 30 ends_with "go forward ten meters."
echo "typed: $(cat "$RUN/typed.txt" 2>/dev/null)"

xdotool windowraise "$MAIN_ID"
# The option selects the last end-to-end model, on empty storage the Gemma model.
check "chose the end-to-end option, with the Gemma model" click end-to-end log_has \
  "gemma_engine: starting resident runtime $RUN/bin/litert-lm-wrapper"
check "the wrapped Gemma runtime became ready" wait_for 30 log_has "gemma_engine: resident model ready id=stt-gemma-4-e2b"
sleep 0.3 && import -window root "$RUN/engine-tab-gemma.png"
no_llama_left() { ! runtime_processes | grep -q llama-server; }
check "cleanup turned off stopped every process of the llama-server" wait_for 30 no_llama_left
check "neither runtime was taken for a stranger" bash -c "! grep -q 'another program' '$RUN/app.log'"
echo "runtime processes while loaded:"; runtime_processes
check "the Gemma runtime runs as a wrapper with its server beneath" \
  [ "$(runtime_own_processes | grep -c -e litert-lm-wrapper -e 'bin/litert-lm serve')" -eq 2 ]
check "the second dictation completed" dictate 2 "$RUN/goforward.wav"
check "Gemma transcribed it" wait_for 30 log_has "gemma_engine: resident transcription completed model=stt-gemma-4-e2b"
check "Gemma's transcript was pasted" wait_for 30 ends_with "hello from the wrapped runtimes"
echo "typed: $(cat "$RUN/typed.txt" 2>/dev/null)"
import -window root "$RUN/after-dictation.png"

kill -TERM "$APP_PID"
wait "$APP_PID"
echo "app ended with status $?"
APP_PID=
echo "runtime processes after quitting:"; runtime_processes
check "no process of either runtime is left" [ -z "$(runtime_processes)" ]
check "the Gemma runtime was stopped at the quit" log_has "gemma_engine: stopping resident runtime for stt-gemma-4-e2b"

echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
