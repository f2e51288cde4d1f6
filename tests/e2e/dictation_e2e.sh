#!/bin/bash
# One dictation end to end on the headless desktop, with real parts only: the app, the X server,
# PulseAudio's virtual microphone, the system recogniser and a text window of another process.
#   tests/e2e/dictation_e2e.sh BUILD_DIR
# Starts on empty storage, as a new user does: the page's own first pushes set the backend up.
# Holds the hotkey (Right Control) with XTest, speaks Debian's test recording "go forward ten
# meters" into the microphone, releases, and checks the text in the window, the events the page
# received, the statuses and transcript the main window showed, the clipboard and the pill; then
# Ctrl+Super+V pastes the last transcript again.
# Screenshots and logs stay in $DESK_RUN (printed at the end).
set -u
BUILD=$(cd "${1:?usage: dictation_e2e.sh BUILD_DIR}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
APP=$BUILD/src/voxtrel
EDITOR_BIN=$BUILD/tests/text_injection/clipboard_peer
RAW=/usr/share/pocketsphinx/test/data/goforward.raw
for f in "$APP" "$EDITOR_BIN" "$RAW"; do [ -e "$f" ] || { echo "missing $f"; exit 2; }; done

source "$HERE/../../scripts/desktop-env.sh"
export DESK_COMPOSITOR=1            # the pill's transparent parts blend only with a compositor
desk_env_up >/dev/null
RUN=$DESK_RUN
APP_PID= EDITOR_PID=
cleanup() {  # only our own children, by PID; then the desktop in reverse order
  local p
  for p in $EDITOR_PID $APP_PID; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  desk_env_down
}
trap cleanup EXIT

pass=0 fail=0
check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then pass=$((pass+1)); echo "ok   $name"; else fail=$((fail+1)); echo "FAIL $name"; fi
}
wait_for() {  # wait_for SECONDS COMMAND...: polls every 0.1 s
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -ge $deadline ] && return 1; sleep 0.1; done
}
log_has() { grep -qF -- "$1" "$RUN/app.log"; }

# Exact key presses (xdotool's keydown Control_R also presses Control_L).
cat >"$RUN/xt.c" <<'C'
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <stdlib.h>
#include <unistd.h>
int main(int argc, char** argv) {
  Display* d = XOpenDisplay(NULL);
  if (!d) return 2;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '+' || argv[i][0] == '-') {
      KeyCode kc = XKeysymToKeycode(d, XStringToKeysym(argv[i] + 1));
      if (!kc) return 1;
      XTestFakeKeyEvent(d, kc, argv[i][0] == '+', CurrentTime);
      XFlush(d);
    } else { XSync(d, False); usleep(atoi(argv[i]) * 1000); }
  }
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}
C
cc -o "$RUN/xt" "$RUN/xt.c" -lX11 -lXtst || exit 2
XT=$RUN/xt

sox -q -t raw -r 16000 -e signed -b 16 -c 1 "$RAW" "$RUN/goforward.wav" || exit 2

# A record of every event each window receives, and of what the main window shows, through the
# bridge. The hook sends nothing: on empty storage the page's own first pushes must be enough.
cat >"$RUN/hook.js" <<'JS'
(function () {
  const post = (m) => window.webkit.messageHandlers.voxtrel.postMessage(m);
  const log = (msg) => post({kind: "invoke", cmd: "frontend_log", args: {msg: "E2E " + msg}});
  const view = location.search.includes("view=pill") ? "pill" : "main";
  const inner = window.__voxtrelIpc;
  window.__voxtrelIpc = {event(name, payload) {
    log(view + " event " + name + " " + JSON.stringify(payload));
    if (inner) inner.event(name, payload);
  }};
  if (view !== "main") return;
  // The sidebar's status line and Home's newest transcript, each time they change.
  let status = null, newest = null;
  new MutationObserver(() => {
    const s = document.querySelector(".sidebar-status")?.textContent ?? "";
    if (s !== status) { status = s; log("sidebar status '" + s + "'"); }
    const t = document.querySelector(".transcript-row .transcript-text")?.textContent ?? "";
    if (t !== newest) { newest = t; log("home newest '" + t + "'"); }
  }).observe(document.body, {subtree: true, childList: true, characterData: true});
})();
JS

export VOXTREL_DATA_DIR=$RUN/data XDG_DATA_HOME=$RUN/xdg-data XDG_CONFIG_HOME=$RUN/xdg-config
mkdir -p "$VOXTREL_DATA_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
printf 'clipboard before the dictation' | xclip -selection clipboard

VOXTREL_TEST_SCRIPT=$RUN/hook.js "$APP" >"$RUN/app.stdout" 2>"$RUN/app.log" &
APP_PID=$!
# The page's first render pushes the settings (language, engine, vocabulary) and the hotkey.
check "page pushed the settings" wait_for 30 log_has "audio_stream: config set (engine=apple, lang=en"
check "page pushed the hotkey" wait_for 10 log_has "set_hotkey: 'fn'"
check "page listens to the backend" wait_for 10 log_has "FRONTEND: all backend event listeners registered"

"$EDITOR_BIN" editor "$RUN/typed.txt" >"$RUN/editor.out" 2>/dev/null &
EDITOR_PID=$!
wait_for 10 grep -q '^WINDOW=' "$RUN/editor.out"
EDITOR_WIN=$(sed -n 's/^WINDOW=//p' "$RUN/editor.out" | head -1)
xdotool windowfocus --sync "$EDITOR_WIN"

# Case 1: hold, speak, release.
xdotool mousemove 300 300
"$XT" +Control_R
check "recording-started reached the page" wait_for 10 log_has "E2E main event recording-started"
sleep 0.5
# The pill: the shell names each window's role after its label.
pill_id() {
  local id
  for id in $(xwininfo -root -children | sed -n 's/^ *\(0x[0-9a-f]*\) .*"voxtrel".*/\1/p'); do
    xprop -id "$id" WM_WINDOW_ROLE 2>/dev/null | grep -q '"pill"' && { echo "$id"; return 0; }
  done
  return 1
}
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
check "recording-stopped reached the page" wait_for 10 log_has "E2E main event recording-stopped"
check "dictation-complete reached the page" wait_for 30 log_has "E2E main event dictation-complete"
typed() { grep -qi "$1" "$RUN/typed.txt" 2>/dev/null; }
check "the words arrived in the focused window" wait_for 10 typed "go forward"
sleep 0.8  # the restore follows the paste by 500 ms
check "the clipboard holds what it held" bash -c \
  "[ \"\$(xclip -selection clipboard -o)\" = 'clipboard before the dictation' ]"
check "the sidebar showed the statuses" bash -c "grep -q \"E2E sidebar status 'Recording...'\" '$RUN/app.log' &&
  grep -q \"E2E sidebar status 'Transcribing...'\" '$RUN/app.log' && grep -q \"E2E sidebar status 'Injecting text...'\" '$RUN/app.log'"
check "Home lists the transcript" wait_for 5 bash -c "grep -qi \"E2E home newest '.*go forward\" '$RUN/app.log'"
check "the sidebar went back to idle" wait_for 5 bash -c "grep 'E2E sidebar status' '$RUN/app.log' | tail -n 1 | grep -q \"''\""
import -window root "$RUN/after-dictation.png"
FIRST=$(cat "$RUN/typed.txt")
echo "typed: $FIRST"

# Case 2: Ctrl+Super+V pastes the last transcript again.
"$XT" +Control_L +Super_L +v 80 -v 40 -Super_L -Control_L
again() { [ "$(grep -oi 'go forward' "$RUN/typed.txt" | wc -l)" -ge 2 ]; }
check "Ctrl+Super+V pasted the last transcript again" wait_for 5 again
sleep 0.8
check "the clipboard still holds what it held" bash -c \
  "[ \"\$(xclip -selection clipboard -o)\" = 'clipboard before the dictation' ]"
check "no injection error" bash -c "! grep -q 'E2E main event injection-error' '$RUN/app.log'"

# The main window on top, for a person to look at: Home with the transcript.
MAIN_ID=$(for id in $(xwininfo -root -children | sed -n 's/^ *\(0x[0-9a-f]*\) .*"voxtrel".*/\1/p'); do
  xprop -id "$id" WM_WINDOW_ROLE 2>/dev/null | grep -q '"main"' && echo "$id"; done | head -1)
[ -n "$MAIN_ID" ] && xdotool windowraise "$MAIN_ID" && sleep 0.3 && import -window root "$RUN/main-window.png"

echo "typed now: $(cat "$RUN/typed.txt")"
echo "logs and screenshots: $RUN"
echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
