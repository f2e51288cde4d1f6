#!/bin/bash
# The app at rest beside a bare GTK + WebKitGTK window that shows the same embedded page
# (bench/bare_webview.cpp), both on one headless desktop in one run:
#  - memory: PSS (from /proc/<pid>/smaps_rollup) of the main process and of its whole process
#    tree (web, network, sandbox and D-Bus proxy processes included), for the app and the bare
#    window alike, each read while the other is not running: PSS splits a shared page among the
#    processes that map it, so a program read beside the other would be charged only part of
#    the WebKit and GTK libraries both map. Aim: whole tree app / bare <= 1.2.
#  - CPU: the whole tree's CPU time (user + system of every process) over IDLE_SECONDS, first with
#    the app's main window shown, then with it hidden as its close button hides it, beside the
#    bare window's tree over the same time; with the context switches of the threads alive at
#    both ends of the measurement (each is a wake-up; threads that came and went in between are
#    missed, so that figure is a floor). Aim: app hidden <= 0.5 % of one core. The main process
#    alone, too: its CPU in ms a minute, and the threads it started, seen by listing its tasks
#    every 50 ms (a thread that lives shorter may be missed: a floor as well).
# With the default engine the app's main process holds the on-device recogniser's model (some
# 80 MB, loaded in the background at start so the first dictation does not wait for it); the
# bare window has nothing like it.
#   bench/idle_memory_bench.sh BUILD_DIR [SETTLE_SECONDS] [IDLE_SECONDS]    (defaults 8, 60)
# Each program is started, left alone until it has loaded its page and SETTLE_SECONDS more, then
# read. The app has no help but a page script that hides its main window when told (as the
# window's close button would).
set -u
BUILD=$(cd "${1:?usage: idle_memory_bench.sh BUILD_DIR [SETTLE_SECONDS] [IDLE_SECONDS]}" && pwd)
SETTLE=${2:-8}
IDLE=${3:-60}
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/../scripts/desktop-env.sh"
PIDS=()
T=$(mktemp -d)
cleanup() { local p; for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done; desk_env_down; rm -rf "$T"; }
trap cleanup EXIT
desk_env_up >/dev/null

source "$HERE/../tests/test_support/checks.sh"
TICKS=$(getconf CLK_TCK)

# The process and all its descendants.
tree_of() {
  local all
  all=$(ps -e -o pid=,ppid=)
  awk -v root="$1" '{ parent[$1] = $2 } END {
      keep[root] = 1; changed = 1
      while (changed) { changed = 0; for (p in parent) if (!(p in keep) && (parent[p] in keep)) { keep[p] = 1; changed = 1 } }
      for (p in keep) print p }' <<<"$all"
}
pss_kib() { awk '/^Pss:/ {print $2; exit}' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0; }
tree_pss_kib() { local p s=0; for p in $(tree_of "$1"); do s=$((s + $(pss_kib "$p"))); done; echo "$s"; }
tree_count() { tree_of "$1" | wc -l; }
# user + system clock ticks of every process of the tree, and the context switches of all their threads
tree_ticks() {
  local p s=0
  for p in $(tree_of "$1"); do s=$((s + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0))); done
  echo "$s"
}
# "TID SWITCHES" for every thread of the tree
tree_switches() {
  local p t
  for p in $(tree_of "$1"); do
    for t in /proc/"$p"/task/*; do
      awk -v tid="${t##*/}" '/ctxt_switches/ {n += $2} END {if (NR) print tid, n}' "$t/status" 2>/dev/null
    done
  done
}
# user + system milliseconds of one process
ticks_ms() { awk -v hz="$TICKS" '{print int(($14 + $15) * 1000 / hz)}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# Every thread id of process $1 seen until the file $2 exists, one a line, into $3.
watch_tasks() {
  while [ ! -e "$2" ]; do
    ls "/proc/$1/task" 2>/dev/null
    sleep 0.05
  done | sort -u >"$3"
}
# The switches between two tree_switches readings, of the threads present in both.
switches_between() {
  awk 'NR == FNR {before[$1] = $2; next} ($1 in before) {n += $2 - before[$1]} END {print n + 0}' "$1" "$2"
}

cat >"$T/hook.js" <<'JS'
(function () {
  if (location.search.includes("view=pill")) return;
  const post = (m) => window.webkit.messageHandlers.voxtrel.postMessage(m);
  // Hidden, as the window's close button hides it, once the bench has read the shown state: the
  // delay is written in by the bench, so the page needs no timer of its own beyond this one.
  setTimeout(() => post({kind: "test", op: "hide", label: "main"}), HIDE_AFTER_MS);
})();
JS

mkdir -p "$T/data" "$T/xdg-data" "$T/xdg-config"
start_app() {
  sed -i "s/HIDE_AFTER_MS/$1/" "$T/hook.js"
  VOXTREL_DATA_DIR=$T/data XDG_DATA_HOME=$T/xdg-data XDG_CONFIG_HOME=$T/xdg-config VOXTREL_TEST_SCRIPT=$T/hook.js \
    "$BUILD/src/voxtrel" >"$T/app.out" 2>"$T/app.err" &
  PIDS+=($!)
  app=$!
}
start_bare() {
  "$BUILD/bench/bare_webview" >"$T/bare.out" 2>"$T/bare.err" &
  PIDS+=($!)
  bare=$!
  wait_for 60 grep -qs '^loaded' "$T/bare.out" || { echo "the bare window did not load"; tail "$T/bare.err"; exit 1; }
}
# The bare window first, alone, then closed before the app starts.
start_bare
sleep "$SETTLE"
bare_main=$(pss_kib "$bare")
bare_tree=$(tree_pss_kib "$bare")
bare_procs=$(tree_count "$bare")
bare_pids=$(tree_of "$bare")
kill "$bare"
wait "$bare" 2>/dev/null
# Its web and network processes go shortly after it.
wait_for 30 bash -c 'for p in '"$(echo $bare_pids)"'; do [ -e /proc/$p ] && exit 1; done; exit 0'
rm -f "$T/bare.out"
# The main window hides itself after the settling, both programs' readings and the shown
# measurement: everything before the hide is timed from the app's start.
start_app $(((SETTLE * 2 + IDLE + 40) * 1000))
wait_for 60 grep -qs 'tray: menu bar item created' "$T/app.err" || { echo "the app did not start"; tail "$T/app.err"; exit 1; }
# The main page primes the pill after its script (and the hide's timer) started.
wait_for 30 grep -qs 'pill: lazy window created' "$T/app.err" || echo "(the pill window was not created)"
page_started=$SECONDS
sleep "$SETTLE"
app_main=$(pss_kib "$app")
app_tree=$(tree_pss_kib "$app")
app_procs=$(tree_count "$app")

# Beside the app for the CPU figures below: both trees at rest over the same seconds.
start_bare
sleep "$SETTLE"

echo "memory at rest (PSS, KiB)        app     bare   ratio"
printf '  main process             %8d %8d   %5.2f\n' "$app_main" "$bare_main" "$(awk -v a="$app_main" -v b="$bare_main" 'BEGIN {print a / b}')"
printf '  whole tree (%d / %d procs) %8d %8d   %5.2f  (aim <= 1.2)\n' "$app_procs" "$bare_procs" "$app_tree" "$bare_tree" \
  "$(awk -v a="$app_tree" -v b="$bare_tree" 'BEGIN {print a / b}')"

# The app's main process holds the recogniser's decoder; the same decoder loaded alone:
decoder=$("$BUILD/bench/recognizer_bench" memory 2>/dev/null | tail -1)
if [[ "$decoder" =~ ^[0-9]+$ ]]; then
  printf '  the decoder alone        %8d                 (the recogniser bench, loaded in a process of its own)\n' "$decoder"
  printf '  whole tree less it       %8d %8d   %5.2f\n' $((app_tree - decoder)) "$bare_tree" \
    "$(awk -v a=$((app_tree - decoder)) -v b="$bare_tree" 'BEGIN {print a / b}')"
fi

# measure LABEL: IDLE seconds of both trees' CPU, side by side
measure() {
  local a0 b0 a1 b1 t0 t1 am0 bm0 am1 bm1 at bt
  rm -f "$T/stop"
  ls "/proc/$app/task" | sort -u >"$T/at0"; ls "/proc/$bare/task" | sort -u >"$T/bt0"
  watch_tasks "$app" "$T/stop" "$T/at" & at=$!
  watch_tasks "$bare" "$T/stop" "$T/bt" & bt=$!
  a0=$(tree_ticks "$app"); b0=$(tree_ticks "$bare")
  am0=$(ticks_ms "$app"); bm0=$(ticks_ms "$bare")
  tree_switches "$app" >"$T/as0"; tree_switches "$bare" >"$T/bs0"
  t0=$(date +%s.%N)
  sleep "$IDLE"
  a1=$(tree_ticks "$app"); b1=$(tree_ticks "$bare")
  am1=$(ticks_ms "$app"); bm1=$(ticks_ms "$bare")
  tree_switches "$app" >"$T/as1"; tree_switches "$bare" >"$T/bs1"
  t1=$(date +%s.%N)
  touch "$T/stop"
  wait "$at" "$bt"
  awk -v l="$1" -v a=$((a1 - a0)) -v b=$((b1 - b0)) -v as="$(switches_between "$T/as0" "$T/as1")" \
      -v bs="$(switches_between "$T/bs0" "$T/bs1")" -v hz="$TICKS" \
      -v t0="$t0" -v t1="$t1" -v aim="$2" 'BEGIN {
    s = t1 - t0
    printf "  %-22s app %5.2f %% of a core (%6.1f wake-ups/s)   bare %5.2f %% (%6.1f/s)%s\n", l,
           100 * a / hz / s, as / s, 100 * b / hz / s, bs / s, aim }'
  awk -v am=$((am1 - am0)) -v bm=$((bm1 - bm0)) -v an="$(comm -13 "$T/at0" "$T/at" | wc -l)" \
      -v bn="$(comm -13 "$T/bt0" "$T/bt" | wc -l)" -v t0="$t0" -v t1="$t1" 'BEGIN {
    m = (t1 - t0) / 60
    printf "  %-22s app %5.0f ms CPU and %4.1f threads started a minute   bare %5.0f ms, %4.1f   ratio %5.2f\n",
           "  main process alone", am / m, an / m, bm / m, bn / m, (bm ? am / bm : 0) }'
}
echo "CPU at rest over ${IDLE} s (whole trees)"
measure "main window shown" ""
# Past the page's hide, and the hidden views settled.
while [ $((SECONDS - page_started)) -lt $((SETTLE * 2 + IDLE + 40 + SETTLE)) ]; do sleep 1; done
measure "main window hidden" "   (aim: app <= 0.50 %)"
