#!/bin/bash
# What the page's drawing costs beside the dictation itself, through the real app on a headless
# desktop (bench/dictation_support.sh: the hotkey held through XTest while Debian's test recording
# plays into the virtual microphone, the text pasted into a text window of another process),
# COUNT dictations PAUSE seconds apart. Printed (min / median / max):
#  - CPU of the web processes per dictation (hotkey down -> text in the window) beside the main
#    process's. Aim: web <= 0.5 x main.
#    The X server's CPU over the same time is printed beside it: it puts each frame on the screen.
#  - CPU of the whole process tree, and of the web processes, in the 1 s from the text's
#    appearance in the window (the paste's own clipboard restore and the page's answer to the
#    dictation's end fall in it). Aim: tree median <= 150 ms.
#  - key release -> text in the window, less the app's fixed waits on that path (read from their
#    constants in the build's source tree: the capture's tail and stop, the re-press wait, the
#    delay before the paste and its key gaps up to V), beside the median of PocketSphinx's own end
#    of the utterance on the same recording (bench/live_finish_bench's reference, run afterwards
#    on the same cores). Aim: <= 1.3.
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
SOURCE=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$BUILD/CMakeCache.txt")
[ -d "$SOURCE/src" ] || { echo "no source tree named in $BUILD/CMakeCache.txt"; exit 2; }
# app_wait_ms FILE NAME: the milliseconds of the constant NAME in FILE (the app's own source), so
# a changed wait changes what is taken off here.
app_wait_ms() {
  local ms
  ms=$(sed -nE "s/.*constexpr [^=]*\\b$2\\b( = |\\{)([0-9]+)(ms;|\\};).*/\\2/p" "$SOURCE/$1")
  [ "$(wc -w <<<"$ms")" = 1 ] || { echo "cannot read $2 in $SOURCE/$1" >&2; exit 2; }
  echo "$ms"
}
CAPTURE_TAIL_MS=$(app_wait_ms src/audio_stream/session.cpp kCaptureTail) || exit 2
STOP_SETTLE_MS=$(app_wait_ms src/audio_stream/session.cpp kStopSettle) || exit 2
REPRESS_MS=$(app_wait_ms src/hotkey/worker.cpp kRepressWait) || exit 2
PASTE_DELAY_MS=$(app_wait_ms src/hotkey/worker.cpp kPasteDelay) || exit 2
KEY_GAP_MS=$(app_wait_ms src/text_injection/text_injection.cpp kKeyGap) || exit 2
# The paste waits one key gap before Control goes down and one more before V: the text comes with V.
FIXED_WAITS_MS=$((CAPTURE_TAIL_MS + STOP_SETTLE_MS + REPRESS_MS + PASTE_DELAY_MS + 2 * KEY_GAP_MS))
source "$HERE/dictation_support.sh"
# Polled coarsely: the poll's own processes share the two cores. The times below come from the
# watcher and the text window's file, not from the poll.
WAIT_STEP=0.05
XVFB_PID=${DESK_PIDS[0]}
# watch_dictation OUT: one process per dictation that writes "ready" once it has found the app's
# tree and taken its first reading, then, when the text window's file changes (the editor writes
# it on every change of its text), takes the second at once and the third 1 s later. Each
# reading is "web main tree display": CPU milliseconds so far of the app's web processes, the
# app, all of its tree, and the X server (which puts what the app draws on the screen). Last come
# the file's change time (ms since the epoch) and how late the watcher saw it (ms). It polls a
# file's status every 2 ms, which costs next to nothing, so the window opens with the text.
watch_dictation() {
  /usr/bin/python3 - "$APP_PID" "$XVFB_PID" "$T/typed.txt" "$1" <<'PY' &
import os, sys, time
app, xvfb, typed, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
hz = os.sysconf("SC_CLK_TCK")
def stat(p):
    t = open(f"/proc/{p}/stat").read()
    f = t[t.rindex(")") + 2:].split()
    return int(f[1]), t[t.index("(") + 1:t.rindex(")")], int(f[11]) + int(f[12])
procs = {}
for p in filter(str.isdigit, os.listdir("/proc")):
    try:
        procs[int(p)] = stat(p)
    except OSError:
        pass
tree = []
for p in procs:
    q = p
    while q > 1 and q != app:
        q = procs.get(q, (1,))[0]
    if q == app:
        tree.append((p, p == app, procs[p][1].startswith("WebKitWebProces")))
def reading():
    web = main = all_ = 0
    for p, is_app, is_web in tree:
        try:
            ticks = stat(p)[2]
        except OSError:
            continue
        all_ += ticks
        main += ticks if is_app else 0
        web += ticks if is_web else 0
    try:
        display = stat(xvfb)[2]
    except OSError:
        display = 0
    return [v * 1000 // hz for v in (web, main, all_, display)]
def file_state():
    try:
        st = os.stat(typed)
        return st.st_ino, st.st_mtime_ns, st.st_size
    except OSError:
        return None
before_file, before = file_state(), reading()
with open(out + ".ready", "w") as f:
    f.write("ready\n")
deadline = time.monotonic() + 100
while file_state() == before_file:
    if time.monotonic() > deadline:
        sys.exit(1)
    time.sleep(0.002)
seen = time.monotonic()
at_text, seen_wall = reading(), time.time_ns()
changed = (file_state() or (0, seen_wall, 0))[1]
time.sleep(max(0.0, seen + 1.0 - time.monotonic()))
after = reading()
with open(out, "w") as f:
    print(*before, *at_text, *after, changed // 1000000, (seen_wall - changed) // 1000000, file=f)
PY
  WATCH_PID=$!
}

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
WEB=() MAIN=() RATIO=() AFTER=() AFTER_WEB=() REST=() DISPLAY_CPU=() LATE=()
for n in $(seq 1 "$COUNT"); do
  rm -f "$T/watch.out" "$T/watch.out.ready"
  watch_dictation "$T/watch.out"
  wait_for 10 test -e "$T/watch.out.ready" || { echo "the watcher did not start"; exit 1; }
  speak "$n"
  released=$(now_ms)
  wait_pasted "$n"
  wait "$WATCH_PID" || { echo "dictation $n: the text window's file did not change"; exit 1; }
  read -r w0 m0 _ x0 w1 m1 t1 x1 w2 _ t2 _ changed late <"$T/watch.out"
  REST+=($((changed - released - FIXED_WAITS_MS)))
  WEB+=($((w1 - w0))) MAIN+=($((m1 - m0))) AFTER+=($((t2 - t1))) AFTER_WEB+=($((w2 - w1)))
  DISPLAY_CPU+=($((x1 - x0))) LATE+=("$late")
  RATIO+=($(((w1 - w0) * 100 / (m1 - m0 > 0 ? m1 - m0 : 1))))
  sleep "$PAUSE"
done
kill "$APP_PID" 2>/dev/null
wait "$APP_PID" 2>/dev/null
APP_PID=
# PocketSphinx alone on the same recording: the median of its own end of the utterance, in ms
# (live_finish_bench's line: name, ours min / median / max, then the reference's min / median / max).
reference=$("$REFERENCE_BIN" 5 "cards/$(basename "$RECORDING")" 2>/dev/null |
  awk '$1 ~ /^cards\// && $8 == "/" {print int($9 + 0.5); exit}')
[ -n "$reference" ] && [ "$reference" -gt 0 ] || { echo "the reference did not run"; exit 1; }
REST_RATIO=()
for r in "${REST[@]}"; do REST_RATIO+=($((r * 100 / reference))); done

echo "$(grep -m1 -o 'webview: [^:]*' "$T/app.log"), main window ${MAIN_WINDOW:-shown}"
echo "$COUNT dictations of $(basename "$RECORDING"), ${PAUSE} s apart; $(grep -c 'Text injected OK' "$T/app.log") pasted"
printf 'CPU per dictation, ms: web processes %s   main process %s\n' "$(stats "${WEB[@]}")" "$(stats "${MAIN[@]}")"
printf '  web / main, %%: %s   (aim <= 50)   the X server meanwhile, ms: %s\n' "$(stats "${RATIO[@]}")" \
  "$(stats "${DISPLAY_CPU[@]}")"
printf 'CPU in the 1 s from the text in the window, ms: tree %s   (aim: median <= 150)   web processes %s\n' \
  "$(stats "${AFTER[@]}")" "$(stats "${AFTER_WEB[@]}")"
printf '  (the watcher saw the text %s ms late)\n' "$(stats "${LATE[@]}")"
printf 'release -> text less %d ms of fixed waits (tail %d + stop %d + re-press %d + paste delay %d + 2 key gaps of %d), ms: %s\n' \
  "$FIXED_WAITS_MS" "$CAPTURE_TAIL_MS" "$STOP_SETTLE_MS" "$REPRESS_MS" "$PASTE_DELAY_MS" "$KEY_GAP_MS" "$(stats "${REST[@]}")"
printf '  PocketSphinx alone (median): %d ms   ratio, %%: %s   (aim <= 130)\n' "$reference" "$(stats "${REST_RATIO[@]}")"
