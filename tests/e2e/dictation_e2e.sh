#!/bin/bash
# One dictation end to end on the headless desktop, with real parts only: the app, the X server,
# PulseAudio's virtual microphone, the system recogniser and a text window of another process.
#   tests/e2e/dictation_e2e.sh BUILD_DIR
# Starts on empty storage, as a new user does: the page's own first pushes set the backend up.
# Holds the hotkey (Right Control) with XTest, speaks Debian's test recording "go forward ten
# meters" into the microphone, releases, and checks the text in the window, the events the page
# received, the statuses and transcript the main window showed, the clipboard and the pill; then
# Ctrl+Super+V pastes the last transcript again; a second dictation started while the first is
# still being pasted lasts until its key really goes up. Then the user turns the language-model cleanup
# on in the settings (clicks with the pointer) and picks the small cleanup model, already in the
# models folder; "llama-server" (the stand-in, which echoes the transcript) is found on PATH. The
# next dictation pastes the server's answer after its post-processing; with the server killed,
# the one after pastes the built-in rules' text.
# Screenshots go to the artifacts folder; the logs stay in the run's folder only when it failed
# (checks.sh's finish_run, both printed at the end).
set -u
BUILD=$(cd "${1:?usage: dictation_e2e.sh BUILD_DIR}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
APP=$BUILD/src/voxtrel
EDITOR_BIN=$BUILD/tests/text_injection/clipboard_peer
LLAMA_BIN_DIR=$BUILD/tests/formatting_engine/stand-in
RAW=/usr/share/pocketsphinx/test/data/goforward.raw
for f in "$APP" "$BUILD/tests/press_keys" "$EDITOR_BIN" "$LLAMA_BIN_DIR/llama-server" "$RAW"; do [ -e "$f" ] || { echo "missing $f"; exit 2; }; done

source "$HERE/../../scripts/desktop-env.sh"
source "$HERE/../test_support/checks.sh"
source "$HERE/drive_app.sh"
begin_run dictation-e2e
export DESK_COMPOSITOR=1            # the pill's transparent parts blend only with a compositor
desk_env_up >/dev/null || exit 2  # in a folder of its own: sockets' paths below $RUN could grow too long
XT=$BUILD/tests/press_keys

sox -q -t raw -r 16000 -e signed -b 16 -c 1 "$RAW" "$RUN/goforward.wav" || exit 2

# A record of every event each window receives, and of what the main window shows, through the
# bridge. The hook sends nothing: on empty storage the page's own first pushes must be enough.
write_hook "$RUN/hook.js" '{
    "fmt-small-marked-active": "[data-list=\"cleanup\"] [data-model=\"fmt-small\"] .model-marker.active",
  }' '// The sidebar status line and the newest transcript on Home, each time they change.
  let status = null, newest = null;
  new MutationObserver(() => {
    const s = document.querySelector(".sidebar-status")?.textContent ?? "";
    if (s !== status) { status = s; log("sidebar status \x27" + s + "\x27"); }
    const t = document.querySelector(".transcript-row .transcript-text")?.textContent ?? "";
    if (t !== newest) { newest = t; log("home newest \x27" + t + "\x27"); }
  }).observe(document.body, {subtree: true, childList: true, characterData: true});'

export VOXTREL_DATA_DIR=$RUN/data XDG_DATA_HOME=$RUN/xdg-data XDG_CONFIG_HOME=$RUN/xdg-config
mkdir -p "$VOXTREL_DATA_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
# The small cleanup model as a finished download leaves it, and llama-server where a user's
# installation puts it: on PATH. The stand-in records its start and requests in $RUN/llama.
mkdir -p "$VOXTREL_DATA_DIR/models" "$RUN/llama"
printf 'gguf' >"$VOXTREL_DATA_DIR/models/Qwen3-0.6B-Q4_K_M.gguf"
unset VOXTREL_LLAMA_SERVER_BIN
export PATH=$LLAMA_BIN_DIR:$PATH LLAMA_STAND_IN_DIR=$RUN/llama
printf 'clipboard before the dictation' | xclip -selection clipboard

umask 022  # an ordinary account's default: what the app keeps must be private all the same
VOXTREL_TEST_SCRIPT=$RUN/hook.js "$APP" >"$RUN/app.stdout" 2>"$RUN/app.log" &
APP_PID=$!
# The page's first render pushes the settings (language, engine, vocabulary) and the hotkey.
check "page pushed the settings" wait_for 60 log_has "audio_stream: config set (engine=apple, lang=en"
check "page pushed the hotkey" wait_for 30 log_has "set_hotkey: 'fn'"
check "page listens to the backend" wait_for 30 log_has "FRONTEND: all backend event listeners registered"

start_editor "$EDITOR_BIN"
xdotool windowfocus --sync "$EDITOR_WIN"

# Case 1: hold, speak, release.
xdotool mousemove 300 300
"$XT" +Control_R
check "recording-started reached the page" wait_for 30 log_has "E2E main event recording-started"
# The pill: the shell names each window's role after its label.
pill_id() {
  local id
  for id in $(xwininfo -root -children | sed -n 's/^ *\(0x[0-9a-f]*\) .*"voxtrel".*/\1/p'); do
    xprop -id "$id" WM_WINDOW_ROLE 2>/dev/null | grep -q '"pill"' && { echo "$id"; return 0; }
  done
  return 1
}
pill_shown() { local id; id=$(pill_id) && xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'; }
wait_for 30 pill_shown || true
PILL_ID=$(pill_id)
PILL_INFO=$(xwininfo -id "${PILL_ID:-0}" 2>/dev/null)
field() { sed -n "s/^ *$1: *//p" <<<"$PILL_INFO"; }
echo "pill: ${PILL_ID:-none} at $(field 'Absolute upper-left X'),$(field 'Absolute upper-left Y')" \
  "size $(field Width)x$(field Height), $(field 'Map State')"
check "pill window exists and is mapped" [ "$(field 'Map State')" = IsViewable ]
# Cursor mode: 240 left of the pointer, 26 below it (pointer row 300 -> pill top 327).
check "pill placed under the pointer" [ "$(field 'Absolute upper-left X'),$(field 'Absolute upper-left Y')" = "60,327" ]
check "pill is 480x52" [ "$(field Width)x$(field Height)" = 480x52 ]
check "pill keeps above other windows" bash -c "xprop -id '${PILL_ID:-0}' _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE"
import -window root "$RUN/pill-recording.png"
desk_play "$RUN/goforward.wav"
sleep 0.3
"$XT" -Control_R
check "recording-stopped reached the page" wait_for 30 log_has "E2E main event recording-stopped"
check "dictation-complete reached the page" wait_for 60 log_has "E2E main event dictation-complete"
typed() { grep -qi "$1" "$RUN/typed.txt" 2>/dev/null; }
check "the words arrived in the focused window" wait_for 30 typed "go forward"
clipboard_restored() { [ "$(xclip -selection clipboard -o 2>/dev/null)" = 'clipboard before the dictation' ]; }
# The restore follows the paste by 500 ms.
check "the clipboard holds what it held" wait_for 30 clipboard_restored
check "the sidebar showed the statuses" bash -c "grep -q \"E2E sidebar status 'Recording...'\" '$RUN/app.log' &&
  grep -q \"E2E sidebar status 'Transcribing...'\" '$RUN/app.log' && grep -q \"E2E sidebar status 'Injecting text...'\" '$RUN/app.log'"
check "Home lists the transcript" wait_for 30 bash -c "grep -qi \"E2E home newest '.*go forward\" '$RUN/app.log'"
check "the sidebar went back to idle" wait_for 30 bash -c "grep 'E2E sidebar status' '$RUN/app.log' | tail -n 1 | grep -q \"''\""
import -window root "$RUN/after-dictation.png"
FIRST=$(cat "$RUN/typed.txt")
echo "typed: $FIRST"

# Case 2: Ctrl+Super+V pastes the last transcript again.
"$XT" +Control_L +Super_L +v 80 -v 40 -Super_L -Control_L
again() { [ "$(grep -oi 'go forward' "$RUN/typed.txt" | wc -l)" -ge 2 ]; }
check "Ctrl+Super+V pasted the last transcript again" wait_for 30 again
check "the clipboard still holds what it held" wait_for 30 clipboard_restored
check "no injection error" bash -c "! grep -q 'E2E main event injection-error' '$RUN/app.log'"

# Case 3: the next dictation starts 0.4 s after a release, so the first one is pasted while the
# key is held again. Our paste's keys must not end the held recording: it lasts until the key
# really goes up, and both texts arrive as plain pastes.
count_of() { grep -cF -- "$1" "$RUN/app.log"; }
UPS_BEFORE=$(count_of "FN UP — held")
"$XT" +Control_R
wait_for 30 seen_times recording-started 2
desk_play "$RUN/goforward.wav"
sleep 0.3
"$XT" -Control_R 400 +Control_R
pasted_times() { [ "$(grep -oi 'go forward' "$RUN/typed.txt" | wc -l)" -ge "$1" ]; }
check "the first of the pair was pasted while the key is held again" wait_for 30 pasted_times 3
wait_for 30 seen_times recording-started 3
sleep 0.5
desk_play "$RUN/goforward.wav"
sleep 0.3
check "the held recording was not cut short by the paste" [ "$(count_of "FN UP — held")" -eq $((UPS_BEFORE + 1)) ]
check "no key of the user was released for the paste" bash -c "! grep -q 'held modifier key(s) before the paste' '$RUN/app.log'"
"$XT" -Control_R
check "the second of the pair ended at the real release" wait_for 30 bash -c \
  "[ \"\$(grep -cF 'FN UP — held' '$RUN/app.log')\" -eq $((UPS_BEFORE + 2)) ]"
HELD_MS=$(grep "FN UP — held" "$RUN/app.log" | tail -n 1 | sed 's/.*held \([0-9]*\)ms.*/\1/')
echo "second recording of the pair held ${HELD_MS}ms"
check "the second recording lasted the whole hold" [ "${HELD_MS:-0}" -ge 2500 ]
check "the second of the pair was pasted too" wait_for 30 pasted_times 4
check "the clipboard holds what it held after the pair" wait_for 30 clipboard_restored

# The main window on top, for a person to look at: Home with the transcript.
find_main_window && sleep 0.3 && import -window root "$RUN/main-window.png"

# Case 4: the user turns the language-model cleanup on and picks the small model, with the pointer.
check "opened Settings" click settings shown engine-tab
check "opened the engine tab" click engine-tab shown advanced
check "chose the local models" click advanced shown with-cleanup
check "chose speech with cleanup" click with-cleanup log_has "formatting=true, formatting_prompt="
check "chose the system recogniser with cleanup" click recogniser log_has \
  "audio_stream: config set (engine=apple, lang=en, keywords=0, formatting=true"
check "chose the small cleanup model" click fmt-small log_has "formatter: starting resident model Qwen3-0.6B-Q4_K_M.gguf"
check "llama-server started and answered its health check" wait_for 30 log_has \
  "formatter: resident model ready Qwen3-0.6B-Q4_K_M.gguf"
check "the selection reached the page" wait_for 30 log_has 'E2E main event formatting-model-changed "fmt-small"'
check "the choice is recorded" bash -c "[ \"\$(cat '$VOXTREL_DATA_DIR/models/active_formatting_model.txt')\" = fmt-small ]"
check "llama-server got the model, the alias and only descriptors 0-2" bash -c \
  "grep -qxF -- '$VOXTREL_DATA_DIR/models/Qwen3-0.6B-Q4_K_M.gguf' '$RUN/llama/args' &&
   grep -qx voxtrel-formatter '$RUN/llama/args' && [ \"\$(tr '\\n' ' ' <'$RUN/llama/fds')\" = '0 1 2 ' ]"
check "the engine tab marks the small model active" wait_for 30 shown fmt-small-marked-active
sleep 0.3 && import -window root "$RUN/engine-tab-cleanup.png"
dictate 4 "$RUN/goforward.wav"
check "the server cleaned the transcript" wait_for 30 log_has "formatting_engine: resident formatter ran in "
check "the server's answer, post-processed, was pasted" wait_for 30 ends_with "go forward ten meters."
check "the clipboard was restored after the paste" wait_for 30 clipboard_restored
check "the server got the transcript" grep -q 'Transcript:\\ngo forward ten meters\\n\\nFormatted text:' "$RUN/llama/request-1"
echo "typed: $(cat "$RUN/typed.txt")"

# Case 5: the server dies; the next dictation falls back to the built-in rules.
kill -KILL "$(cat "$RUN/llama/pid")"
dictate 5 "$RUN/goforward.wav"
check "the fallback was logged" wait_for 30 log_has \
  "formatting_engine: Qwen formatter failed, falling back to built-in cleanup: The local formatting runtime stopped unexpectedly"
check "the built-in rules' text was pasted" wait_for 30 ends_with "go forward ten meters.Go forward ten meters."

echo "typed now: $(cat "$RUN/typed.txt")"

# The transcripts, the settings and the cleanup model's choice are the user's alone: below the
# folder the test named, nothing another user could read or list. A folder others cannot enter
# hides what is in it (WebKit makes its own files inside webview/ as the mask says).
open_to_others() {
  find "$VOXTREL_DATA_DIR" -mindepth 1 \( -type d ! -perm /011 -prune -perm /044 -print \) -o \
    \( ! -type l \( -perm /044 -o -type d -perm /011 \) -print \)
}
check "nothing the app keeps is open to other users" [ -z "$(open_to_others)" ]
open_to_others | head -5
check "the page's storage holds the transcript" grep -rqa "g.o. .f.o.r.w.a.r.d\|go forward" "$VOXTREL_DATA_DIR/webview"
echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
