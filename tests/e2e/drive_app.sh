# Sourced by the end-to-end scripts that drive the app as a user does, on the headless desktop:
# the page's hook, the editor window that receives the text, clicks on the main window's controls
# and dictations through the virtual microphone. Needs RUN (the run's folder, with the app's
# standard error in app.log; begin_run makes it) and XT (tests/press_keys); desktop-env.sh and
# checks.sh must be sourced first.
# shellcheck shell=bash

# begin_run NAME: the run's folder in RUN; at exit the editor and the app are stopped (only our
# own children, by PID), then the desktop, and the run is finished (checks.sh's finish_run).
begin_run() {
  RUN=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX") || exit 2
  RUN_NAME=$1
  APP_PID= EDITOR_PID=
  trap end_run EXIT
}
end_run() {
  local status=$? p
  for p in $EDITOR_PID $APP_PID; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  desk_env_down
  finish_run "$RUN" "$RUN_NAME" "$status"
}

log_has() { grep -qF -- "$1" "$RUN/app.log"; }
seen_times() { [ "$(grep -c "E2E main event $1" "$RUN/app.log")" -ge "$2" ]; }

# write_hook FILE CONTROLS [MAIN_JS]: the page's hook, for VOXTREL_TEST_SCRIPT. It logs every event
# each window receives ("E2E <view> event <name> <payload>") and, in the main window, where each
# control is each time that changes: the way to the engine tab's cleanup models, and those of
# CONTROLS (a JavaScript object of name: selector) ("E2E at
# <name> X Y" when it can be clicked, "below"/"above" when scrolled out of view, "none" when
# absent). MAIN_JS runs in the main window with `log` at hand. The hook sends nothing else.
write_hook() {
  cat >"$1" <<JS
(function () {
  const post = (m) => window.webkit.messageHandlers.voxtrel.postMessage(m);
  const log = (msg) => post({kind: "invoke", cmd: "frontend_log", args: {msg: "E2E " + msg}});
  const view = location.search.includes("view=pill") ? "pill" : "main";
  // Sees every event the shell delivers, whether the page's bridge took the entry point before
  // this script ran or takes it afterwards.
  let inner = window.__voxtrelIpc;
  const seen = {event(name, payload) {
    log(view + " event " + name + " " + JSON.stringify(payload));
    if (inner) inner.event(name, payload);
  }};
  Object.defineProperty(window, "__voxtrelIpc", {configurable: true, get: () => seen, set: (v) => { inner = v; }});
  if (view !== "main") return;
  ${3:-}
  const controls = Object.assign({
    "settings": ".nav-settings",
    "engine-tab": '.settings-tab[data-tab="engine"]',
    "advanced": '[data-switch="mode"] [data-value="advanced"]',
    "with-cleanup": '[data-switch="option"] [data-value="stt-formatting"]',
    "recogniser": '[data-list="speech"] [data-model="stt-whisperkit"] [data-action="use"]',
    "fmt-small": '[data-list="cleanup"] [data-model="fmt-small"] [data-action="use"]',
  }, $2);
  const placed = {};
  setInterval(() => {
    for (const [name, selector] of Object.entries(controls)) {
      const el = document.querySelector(selector);
      let where = "none";
      if (el && !el.disabled) {
        const r = el.getBoundingClientRect();
        const x = Math.round(r.left + r.width / 2), y = Math.round(r.top + r.height / 2);
        where = r.top < 0 ? "above" : r.bottom > innerHeight ? "below" : x + " " + y;
      }
      if (placed[name] !== where) { placed[name] = where; log("at " + name + " " + where); }
    }
  }, 100);
})();
JS
}

# start_editor BINARY: a text window of another process that records what is typed into it in
# $RUN/typed.txt; sets EDITOR_PID and EDITOR_WIN.
start_editor() {
  "$1" editor "$RUN/typed.txt" >"$RUN/editor.out" 2>/dev/null &
  EDITOR_PID=$!
  wait_for 30 grep -q '^WINDOW=' "$RUN/editor.out"
  EDITOR_WIN=$(sed -n 's/^WINDOW=//p' "$RUN/editor.out" | head -1)
}

# find_main_window: raises the app's main window and sets MAIN_ID, MAIN_X and MAIN_Y (its place on
# the screen) for click. The shell names each window's role after its label.
find_main_window() {
  local id info
  MAIN_ID=$(for id in $(xwininfo -root -children | sed -n 's/^ *\(0x[0-9a-f]*\) .*"voxtrel".*/\1/p'); do
    xprop -id "$id" WM_WINDOW_ROLE 2>/dev/null | grep -q '"main"' && echo "$id"; done | head -1)
  [ -n "$MAIN_ID" ] && xdotool windowraise "$MAIN_ID"
  info=$(xwininfo -id "${MAIN_ID:-0}" 2>/dev/null)
  MAIN_X=$(sed -n 's/^ *Absolute upper-left X: *//p' <<<"$info")
  MAIN_Y=$(sed -n 's/^ *Absolute upper-left Y: *//p' <<<"$info")
  [ -n "$MAIN_ID" ]
}

place() { grep -F "E2E at $1 " "$RUN/app.log" | tail -n 1 | sed "s/.*E2E at $1 //"; }
shown() { local where; where=$(place "$1"); [ -n "$where" ] && [ "$where" != none ]; }
click() {  # click CONTROL TEST...: clicks where the hook last placed the control, once it stays put
  # (scrolled into view with the wheel), until TEST holds; a click that a moving page lost is repeated
  local control=$1 deadline=$((SECONDS + 60)) where seen=
  shift
  while [ $SECONDS -lt $deadline ]; do
    where=$(place "$control")
    case $where in
      below) xdotool mousemove $((MAIN_X + 560)) $((MAIN_Y + 400)) click --repeat 4 --delay 20 5; seen= ;;
      above) xdotool mousemove $((MAIN_X + 560)) $((MAIN_Y + 400)) click 4; seen= ;;
      ""|none) seen= ;;
      *)
        if [ "$where" = "$seen" ]; then
          xdotool mousemove $((MAIN_X + ${where% *})) $((MAIN_Y + ${where#* })) click 1
          wait_for 10 "$@" && return 0
          seen=
        else
          seen=$where
        fi ;;
    esac
    sleep 0.3
  done
  echo "clicking $control did not take: last place '$where'"
  return 1
}

# app_listening: the app's recording stream is on the sound server, uncorked: what is played into
# the microphone now reaches the recording.
app_listening() {
  pactl list source-outputs 2>/dev/null | awk -v want="application.process.id = \"$APP_PID\"" '
    /^Source Output #/ { if (mine && open) found = 1; mine = 0; open = 0 }
    /Corked: no/ { open = 1 }
    index($0, want) { mine = 1 }
    END { exit !(found || (mine && open)) }'
}
# mic_quiet: the virtual microphone gives silence (a tenth of a second of zero samples), so the end
# of what was played has passed through it to its readers.
mic_quiet() {
  timeout 10 parec -d vmic --format=s16le --channels=1 --rate=16000 --latency-msec=20 2>/dev/null |
    python3 -c '
import sys
while True:
    chunk = sys.stdin.buffer.read(3200)
    if len(chunk) < 3200: sys.exit(1)
    if not chunk.strip(b"\0"): sys.exit(0)'
}

dictate() {  # dictate N WAV: one more dictation of WAV into the editor, the Nth of this run
  xdotool windowraise "$EDITOR_WIN" windowfocus --sync "$EDITOR_WIN"
  "$XT" +Control_R
  wait_for 30 seen_times recording-started "$1" || return 1
  wait_for 30 app_listening || { echo "the app's recording never reached the sound server"; return 1; }
  desk_play "$2"
  wait_for 30 mic_quiet || { echo "the microphone never went quiet"; return 1; }
  "$XT" -Control_R
  wait_for 60 seen_times dictation-complete "$1"
}
ends_with() { case $(cat "$RUN/typed.txt" 2>/dev/null) in *"$1") return 0 ;; esac; return 1; }
