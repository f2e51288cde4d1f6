#!/bin/bash
# The real pill window on the headless desktop, with and without a compositing manager:
#   tests/e2e/pill_window_e2e.sh BUILD_DIR
# A light backdrop window of another process lies below. The style is chosen in the main
# window's settings page (the pill follows its storage), the main window is closed, the hotkey
# (Right Control) is held with XTest. Screenshots of the pill's 480x52 area while idle, while
# recording and after the release must show the backdrop wherever the indicator draws nothing:
# transparent with xcompmgr, cut to the indicator's box without it; style "off" shows nothing.
# Without one, a compositing manager started later makes the whole window blend again.
# Screenshots and logs stay in $PILL_E2E_DIR when given; otherwise the screenshots go to the
# artifacts folder and the logs stay only when the run failed (checks.sh's finish_run).
set -u
BUILD=$(cd "${1:?usage: pill_window_e2e.sh BUILD_DIR}" && pwd)
HERE=$(cd "$(dirname "$0")" && pwd)
APP=$BUILD/src/voxtrel
[ -x "$APP" ] || { echo "missing $APP"; exit 2; }
source "$HERE/../../scripts/desktop-env.sh"
source "$HERE/../test_support/checks.sh"
if [ -n "${PILL_E2E_DIR:-}" ]; then
  OUT=$PILL_E2E_DIR
  mkdir -p "$OUT"
else
  OUT=$(mktemp -d "${TMPDIR:-/tmp}/pill-e2e.XXXXXX") || exit 2
  trap 'finish_run "$OUT" pill-e2e $?' EXIT
fi

# A backdrop window in one light colour (#d8e4f0).
cat >"$OUT/backdrop.c" <<'C'
#include <X11/Xlib.h>
#include <stdio.h>
#include <unistd.h>
int main(void) {
  Display* d = XOpenDisplay(NULL);
  if (!d) return 2;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1280, 800, 0, 0, 0xd8e4f0);
  XStoreName(d, w, "backdrop");
  XMapWindow(d, w);
  XSync(d, False);
  printf("WINDOW=%lu\n", w);
  fflush(stdout);
  for (;;) pause();
}
C
cc -o "$OUT/backdrop" "$OUT/backdrop.c" -lX11 || exit 2

# Pixels of an image as "x y r g b" lines (ImageMagick's text format, 8 bits per channel).
pixels() { convert "$1" -alpha off -depth 8 txt:- |
  sed -n 's/^\([0-9]*\),\([0-9]*\): *(\([0-9]*\),\([0-9]*\),\([0-9]*\).*/\1 \2 \3 \4 \5/p'; }
# Pixels that are not the backdrop's colour.
foreign() { pixels "$1" | awk '!($3==216 && $4==228 && $5==240)' | wc -l; }
# Pixels of pure black: what an unblended transparent window shows for its dark capsule.
pure_black() { pixels "$1" | awk '$3==0 && $4==0 && $5==0' | wc -l; }
# Near-black pixels.
blackish() { pixels "$1" | awk '$3<40 && $4<40 && $5<40' | wc -l; }
# Pixels not the backdrop's colour within COLUMNS of either end or ROWS of the top and bottom.
outside_box() { pixels "$1" | awk -v m="$2" -v r="$3" '!($3==216 && $4==228 && $5==240) && ($1<m || $1>=480-m || $2<r || $2>=52-r)' | wc -l; }

pill_id() {
  local id
  for id in $(xwininfo -root -children | sed -n 's/^ *\(0x[0-9a-f]*\) .*"voxtrel".*/\1/p'); do
    xprop -id "$id" WM_WINDOW_ROLE 2>/dev/null | grep -q '"pill"' && { echo "$id"; return 0; }
  done
  return 1
}

# run_case MODE STYLE: MODE is "composited" or "plain".
run_case() {
  local mode=$1 style=$2 tag="$1-$2"
  local run="$OUT/$tag"
  mkdir -p "$run"
  if [ "$mode" = composited ]; then export DESK_COMPOSITOR=1; else unset DESK_COMPOSITOR; fi
  # The desktop's folder of its own (desk_env_up makes it): below $run its sockets' paths could
  # outgrow what a socket address holds.
  desk_env_up >/dev/null || { fail=$((fail+1)); echo "FAIL $tag: desktop"; desk_env_down; return; }
  "$OUT/backdrop" >"$run/backdrop.out" &
  local backdrop=$!
  wait_for 60 grep -qs WINDOW= "$run/backdrop.out"
  # The style is chosen in the main window's settings page, through its own menu, after the
  # window's first render; then the main window is closed, as a user would before dictating.
  cat >"$run/hook.js" <<JS
(function () {
  if (location.search.includes("view=pill")) return;
  const post = (m) => window.webkit.messageHandlers.voxtrel.postMessage(m);
  const log = (msg) => post({kind: "invoke", cmd: "frontend_log", args: {msg: "E2E " + msg}});
  // Each step waits for what it needs (polled every 100 ms, up to 60 s): a busy machine renders late.
  const until = (ready, then, tries = 600) => {
    if (ready()) return then();
    if (tries > 0) setTimeout(() => until(ready, then, tries - 1), 100);
    else log("gave up waiting");
  };
  until(() => document.querySelector(".nav-settings"), () => {
    document.querySelector(".nav-settings").click();
    const option = () => document.querySelector('[data-row="style"] select option[value="$style"]');
    until(option, () => {
      const menu = document.querySelector('[data-row="style"] select');
      const choose = () => {
        if (localStorage.getItem("pillStyle") === "$style") return true;
        menu.value = "$style";
        menu.dispatchEvent(new Event("change", {bubbles: true}));
        return false;
      };
      until(choose, () => {
        log("style chosen " + localStorage.getItem("pillStyle"));
        post({kind: "test", op: "hide", label: "main"});
      });
    });
  });
})();
JS
  export VOXTREL_DATA_DIR=$run/data XDG_DATA_HOME=$run/xdg-data XDG_CONFIG_HOME=$run/xdg-config
  mkdir -p "$VOXTREL_DATA_DIR" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
  xdotool mousemove 640 400
  VOXTREL_TEST_SCRIPT=$run/hook.js "$APP" >"$run/app.stdout" 2>"$run/app.log" &
  local app=$!
  local log_has
  log_has() { grep -qF -- "$1" "$run/app.log" 2>/dev/null; }
  check "$tag: the main page chose the style" wait_for 60 log_has "FRONTEND: E2E style chosen $style"
  check "$tag: the pill page runs" wait_for 30 log_has "[PILL] PillApp mounted"
  sleep 1.5  # the pill's poll takes the style over within a second
  local id; id=$(pill_id)
  local info; info=$(xwininfo -id "${id:-0}" 2>/dev/null)
  local x y
  x=$(sed -n 's/^ *Absolute upper-left X: *//p' <<<"$info")
  y=$(sed -n 's/^ *Absolute upper-left Y: *//p' <<<"$info")
  check "$tag: pill window mapped" grep -q "IsViewable" <<<"$info"
  local crop="480x52+${x:-0}+${y:-0}"
  shot() { import -window root -crop "$crop" +repage "$run/$1.png"; import -window root "$run/$1-screen.png"; }
  # shot_drawn NAME: a picture once the indicator shows (taken again until it does; a busy
  # machine draws late). Style off draws nothing: its picture is taken once, as it is.
  shot_drawn() { shot "$1" && { [ "$style" = off ] || [ "$(foreign "$run/$1.png")" -gt 200 ]; }; }
  shot idle
  check "$tag: idle, nothing but the backdrop (no black bar)" [ "$(foreign "$run/idle.png")" -eq 0 ]
  "$BUILD/tests/press_keys" +Control_R
  check "$tag: recording started" wait_for 30 log_has "[PILL] event: recording-started"
  [ "$style" = off ] && sleep 0.8  # nothing may show: give it the time it would take to
  wait_for 30 shot_drawn recording
  "$BUILD/tests/press_keys" -Control_R
  sleep 0.35
  shot released
  if [ "$style" = off ]; then
    check "$tag: style off shows nothing while recording" [ "$(foreign "$run/recording.png")" -eq 0 ]
    check "$tag: style off shows nothing after the release" [ "$(foreign "$run/released.png")" -eq 0 ]
  else
    check "$tag: recording, the indicator is drawn" [ "$(foreign "$run/recording.png")" -gt 200 ]
    check "$tag: recording, no black bar" [ "$(blackish "$run/recording.png")" -lt 6000 ]
    # Blended, a glow may reach the window's top and bottom rows; cut to the box, nothing may.
    local rows=2; [ "$mode" = composited ] && rows=0
    check "$tag: recording, the backdrop shows around the indicator" [ "$(outside_box "$run/recording.png" 60 $rows)" -eq 0 ]
    check "$tag: after the release, the backdrop shows around the indicator" [ "$(outside_box "$run/released.png" 60 $rows)" -eq 0 ]
  fi
  if [ "$mode" = plain ] && [ "$style" = classic ]; then
    # Unblended, the capsule is pure black; once a compositing manager starts, the shell lets the
    # whole window be blended again.
    check "$tag: unblended capsule" [ "$(pure_black "$run/recording.png")" -gt 500 ]
    # Back to idle: the dictation ends (with text or an error), then the pill's status timer runs
    # out (800 ms after text, 2000 ms after an error).
    check "$tag: the first dictation ended" wait_for 60 \
      bash -c 'grep -qE "\[PILL\] event: (dictation-complete|recording-error)" "$1"' _ "$run/app.log"
    sleep 2.5
    xcompmgr >"$run/xcompmgr.log" 2>&1 &
    local compositor=$!
    check "$tag: the shell saw compositing start" wait_for 30 log_has "shell: compositing started"
    sleep 0.5
    "$BUILD/tests/press_keys" +Control_R
    wait_for 30 shot_drawn recording-after-compositor
    "$BUILD/tests/press_keys" -Control_R
    check "$tag: composited later, the capsule blends" [ "$(pure_black "$run/recording-after-compositor.png")" -lt 50 ]
    check "$tag: composited later, the backdrop shows around the indicator" \
      [ "$(outside_box "$run/recording-after-compositor.png" 60 0)" -eq 0 ]
    kill "$compositor" 2>/dev/null; wait "$compositor" 2>/dev/null
  fi
  kill "$app" 2>/dev/null; wait "$app" 2>/dev/null
  kill "$backdrop" 2>/dev/null; wait "$backdrop" 2>/dev/null
  desk_env_down >/dev/null 2>&1
}

# PILL_E2E_STYLES (space-separated) picks other styles, e.g. all five for a look at each.
for mode in composited plain; do
  for style in ${PILL_E2E_STYLES:-classic glow off}; do run_case "$mode" "$style"; done
done
[ -z "${PILL_E2E_DIR:-}" ] || echo "screenshots and logs: $OUT"
echo "$pass passed, $fail failed"
[ "$fail" -eq 0 ]
