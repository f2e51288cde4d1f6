#!/bin/bash
# What the page's drawing costs beside the dictation itself, through the real app on a headless
# desktop (bench/dictation_support.sh: the hotkey held through XTest while Debian's test recording
# plays into the virtual microphone, the text pasted into a text window of another process),
# COUNT dictations PAUSE seconds apart. Printed (min / median / max):
#  - CPU of the web processes per dictation (hotkey down -> text pasted) beside the main
#    process's. Aim: web <= 0.5 x main.
#    The X server's CPU over the same time is printed beside it: it puts each frame on the screen.
#  - CPU of the whole process tree in the 1 s after each paste. Aim: median <= 150 ms.
#  - key release -> text in the window, less the fixed waits (the 650 ms tail of the capture and
#    the paste's 20 ms), beside PocketSphinx's own end of the utterance on the same recording
#    (bench/live_finish_bench's reference, run afterwards on the same cores). Aim: <= 1.3.
# The drawing path is the app's own choice for the display's GL renderer, logged and printed as
# "webview: ..."; VOXTREL_DRAWING_PATH=default or software picks one. MAIN_WINDOW=hidden closes the
# main window to the tray first, as its close button does. Pinned to two cores:
#   taskset -c 4,5 bench/dictation_draw_bench.sh BUILD_DIR [COUNT] [PAUSE] [SETTLE]  (20, 1, 5)
set -u
BUILD=$(cd "${1:?usage: dictation_draw_bench.sh BUILD_DIR [COUNT] [PAUSE] [SETTLE]}" && pwd)
COUNT=${2:-20}
PAUSE=${3:-1}
SETTLE=${4:-5}
HERE=$(cd "$(dirname "$0")" && pwd)
REFERENCE_BIN=$BUILD/bench/live_finish_bench
[ -x "$REFERENCE_BIN" ] || { echo "missing $REFERENCE_BIN"; exit 2; }
source "$HERE/dictation_support.sh"
# Polled coarsely: the poll's own processes share the two cores. The times below come from the
# text window's file, not from the poll.
WAIT_STEP=0.05
FIXED_WAITS_MS=670
XVFB_PID=${DESK_PIDS[0]}
# "web main tree display": CPU milliseconds so far of the app's web processes, the app, all of
# its tree, and the X server (which puts what the app draws on the screen).
cpu_split() {
  /usr/bin/python3 - "$APP_PID" "$XVFB_PID" <<'PY'
import os, sys
app, xvfb, hz = int(sys.argv[1]), int(sys.argv[2]), os.sysconf("SC_CLK_TCK")
procs = {}
for p in filter(str.isdigit, os.listdir("/proc")):
    try:
        t = open(f"/proc/{p}/stat").read()
    except OSError:
        continue
    f = t[t.rindex(")") + 2:].split()
    procs[int(p)] = (int(f[1]), t[t.index("(") + 1:t.rindex(")")], int(f[11]) + int(f[12]))
web = main = tree = 0
for p, (parent, comm, ticks) in procs.items():
    q = p
    while q > 1 and q != app:
        q = procs.get(q, (1,))[0]
    if q != app:
        continue
    tree += ticks
    if p == app:
        main += ticks
    elif comm.startswith("WebKitWebProces"):
        web += ticks
display = procs.get(xvfb, (0, "", 0))[2]
print(*(v * 1000 // hz for v in (web, main, tree, display)))
PY
}
changed_ms() { echo $(($(date -r "$1" +%s%N) / 1000000)); }

if [ "${MAIN_WINDOW:-shown}" = hidden ]; then
  cat >>"$T/settings.js" <<'JS'
if (!location.search.includes("view=pill"))
  window.webkit.messageHandlers.voxtrel.postMessage({kind: "test", op: "hide", label: "main"});
JS
fi
start_editor
start_app
sleep "$SETTLE"
# The main window took the focus when it came up: the text goes to the text window again.
xdotool windowfocus --sync "$(sed -n 's/^WINDOW=//p' "$T/editor.out" | head -1)"
WEB=() MAIN=() RATIO=() AFTER=() REST=() DISPLAY_CPU=()
for n in $(seq 1 "$COUNT"); do
  read -r w0 m0 _ x0 <<<"$(cpu_split)"
  speak "$n"
  released=$(now_ms)
  wait_pasted "$n"
  read -r w1 m1 t1 x1 <<<"$(cpu_split)"
  REST+=($(($(changed_ms "$T/typed.txt") - released - FIXED_WAITS_MS)))
  sleep 1
  read -r _ _ t2 _ <<<"$(cpu_split)"
  WEB+=($((w1 - w0))) MAIN+=($((m1 - m0))) AFTER+=($((t2 - t1))) DISPLAY_CPU+=($((x1 - x0)))
  RATIO+=($(((w1 - w0) * 100 / (m1 - m0 > 0 ? m1 - m0 : 1))))
  sleep "$PAUSE"
done
kill "$APP_PID" 2>/dev/null
wait "$APP_PID" 2>/dev/null
APP_PID=
# PocketSphinx alone on the same recording: the median of its own end of the utterance, in ms.
reference=$("$REFERENCE_BIN" 5 "cards/$(basename "$RECORDING")" 2>/dev/null |
  awk '$1 ~ /^cards\// {print int($7 + 0.5); exit}')
[ -n "$reference" ] && [ "$reference" -gt 0 ] || { echo "the reference did not run"; exit 1; }
REST_RATIO=()
for r in "${REST[@]}"; do REST_RATIO+=($((r * 100 / reference))); done

echo "$(grep -m1 -o 'webview: [^:]*' "$T/app.log"), main window ${MAIN_WINDOW:-shown}"
echo "$COUNT dictations of $(basename "$RECORDING"), ${PAUSE} s apart; $(grep -c 'Text injected OK' "$T/app.log") pasted"
printf 'CPU per dictation, ms: web processes %s   main process %s\n' "$(stats "${WEB[@]}")" "$(stats "${MAIN[@]}")"
printf '  web / main, %%: %s   (aim <= 50)   the X server meanwhile, ms: %s\n' "$(stats "${RATIO[@]}")" \
  "$(stats "${DISPLAY_CPU[@]}")"
printf 'tree CPU in the 1 s after each paste, ms: %s   (aim: median <= 150)\n' "$(stats "${AFTER[@]}")"
printf 'release -> text less %d ms of fixed waits, ms: %s   PocketSphinx alone: %d\n' "$FIXED_WAITS_MS" \
  "$(stats "${REST[@]}")" "$reference"
printf '  ratio, %%: %s   (aim <= 130)\n' "$(stats "${REST_RATIO[@]}")"
