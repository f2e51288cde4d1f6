#!/bin/bash
# scripts/install.sh into a temporary prefix, then the installed app on a headless desktop of its
# own: the files where the desktop looks them up, a stripped binary, a valid desktop file, and
# the installed binary starting and taking its tray icon from the prefix.
#   tests/scripts/install_test.sh SOURCE_DIR BUILD_DIR
set -u
SRC=$(cd "${1:?usage: install_test.sh SOURCE_DIR BUILD_DIR}" && pwd)
BUILD=$(cd "${2:?usage: install_test.sh SOURCE_DIR BUILD_DIR}" && pwd)
T=$(mktemp -d)
PREFIX=$T/prefix
APP_PID=
source "$SRC/scripts/desktop-env.sh"
cleanup() {
  [ -n "$APP_PID" ] && { kill "$APP_PID" 2>/dev/null; wait "$APP_PID" 2>/dev/null; }
  desk_env_down
  rm -rf "$T"
}
trap cleanup EXIT

source "$SRC/tests/test_support/checks.sh"

bash "$SRC/scripts/install.sh" --prefix "$PREFIX" --build "$BUILD" >"$T/install.log" 2>&1
check "install.sh succeeds" test $? -eq 0
check "binary installed" test -x "$PREFIX/bin/voxtrel"
check "binary has no debug information" bash -c "! readelf -S '$PREFIX/bin/voxtrel' | grep -q '\.debug_info'"
check "binary much smaller than the build's" test "$(stat -c %s "$PREFIX/bin/voxtrel")" -lt "$(( $(stat -c %s "$BUILD/src/voxtrel") / 4 ))"
for size in 32x32 128x128 256x256 512x512; do
  icon="$PREFIX/share/icons/hicolor/$size/apps/com.voxtrel.png"
  check "app icon $size" bash -c "identify -format '%wx%h' '$icon' | grep -qx '$size'"
done
check "tray icon installed" test -f "$PREFIX/share/voxtrel/icons/tray_icon.png"
check "ONNX libraries installed beside the binary" test -f "$PREFIX/lib/voxtrel/libsherpa-onnx-c-api.so" -a -f "$PREFIX/lib/voxtrel/libonnxruntime.so"
check "whisper, ggml and every CPU variant installed beside the binary" bash -c "
  cd '$PREFIX/lib/voxtrel' && test -f libwhisper.so.1 -a -f libggml.so.0 -a -f libggml-base.so.0 -a -f libggml-cpu-x64.so &&
  test \$(ls libggml-cpu-*.so | wc -l) -eq \$(grep -c '/libggml-cpu-[^/]*\.so\$' '$BUILD/runtime-libraries.txt')"
check "binary looks for them there" bash -c "readelf -d '$PREFIX/bin/voxtrel' | grep -F 'RUNPATH' | grep -qF '\$ORIGIN/../lib/voxtrel'"
desktop="$PREFIX/share/applications/com.voxtrel.desktop"
check "desktop file validates" desktop-file-validate "$desktop"
check "desktop file starts the installed binary" grep -qx "Exec=$PREFIX/bin/voxtrel %u" "$desktop"
check "relative prefix taken from the working folder" bash -c "cd '$T' && bash '$SRC/scripts/install.sh' --prefix rel --build '$BUILD' >/dev/null 2>&1 && test -x '$T/rel/bin/voxtrel'"
# The self-contained folder that updates install into, and a signed package of it.
FOLDER=$T/apps/voxtrel
bash "$SRC/scripts/install.sh" --prefix "$T/folder-prefix" --folder "$FOLDER" --build "$BUILD" >"$T/folder.log" 2>&1
check "folder form succeeds" test $? -eq 0
check "folder holds binary, libraries, tray icon and marker" test -x "$FOLDER/voxtrel" -a -f "$FOLDER/lib/libonnxruntime.so" -a -f "$FOLDER/icons/tray_icon.png" -a -f "$FOLDER/.voxtrel-install"
check "folder binary takes its libraries from the folder" bash -c "ldd '$FOLDER/voxtrel' | grep -qF '=> $FOLDER/lib/libsherpa-onnx-c-api.so' && ldd '$FOLDER/voxtrel' | grep -qF '=> $FOLDER/lib/libwhisper.so.1'"
check "folder holds the CPU variants" test -f "$FOLDER/lib/libggml-cpu-x64.so"
check "folder form's menu entry starts the folder's binary" grep -qx "Exec=$FOLDER/voxtrel %u" "$T/folder-prefix/share/applications/com.voxtrel.desktop"
check "prefix form writes no marker" test ! -e "$PREFIX/bin/.voxtrel-install"
minisign -G -W -p "$T/release.pub" -s "$T/release.key" >/dev/null 2>&1
bash "$SRC/scripts/package.sh" --build "$BUILD" --key "$T/release.key" --url https://example.invalid/voxtrel.tar.gz --out "$T/release" >"$T/package.log" 2>&1
check "package.sh succeeds" test $? -eq 0
package=$(ls "$T"/release/voxtrel-*-linux-x86_64.tar.gz 2>/dev/null | head -n 1)
check "package verifies with minisign" minisign -V -q -p "$T/release.pub" -m "$package"
# The updater holds the trusted comment against the feed's version and its own platform, and
# checks the prehashed form without reading the package into memory.
version=${package##*/voxtrel-}; version=${version%-linux-x86_64.tar.gz}
check "package is signed prehashed, its trusted comment naming version and platform" bash -c \
  "minisign -V -H -Q -p '$T/release.pub' -m '$package' | grep -qx 'voxtrel $version linux-x86_64'"
check "package is the folder, marker included" bash -c "tar -tzf '$package' | grep -qx './.voxtrel-install' && tar -tzf '$package' | grep -qx './voxtrel'"
check "feed names the package and its signature" python3 -c "
import json,sys; f=json.load(open('$T/release/latest.json')); p=f['platforms']['linux-x86_64']
assert p['url']=='https://example.invalid/voxtrel.tar.gz' and p['signature']==open('$package.minisig').read()"
check "prefix needing quotes refused" bash -c "! bash '$SRC/scripts/install.sh' --prefix '$T/a b' --build '$BUILD' >/dev/null 2>&1"

desk_env_up >/dev/null
mkdir -p "$T/data"
VOXTREL_DATA_DIR=$T/data "$PREFIX/bin/voxtrel" >"$T/app.out" 2>"$T/app.err" &
APP_PID=$!
check "installed binary prints its start line" wait_for 30 grep -q '^Voxtrel: Accessibility' "$T/app.out"
check "tray icon taken from the prefix" wait_for 30 grep -qF "tray: loading icon from \"$PREFIX/share/voxtrel/icons/tray_icon.png\"" "$T/app.err"
check "tray icon loaded" wait_for 30 grep -qF 'tray: icon loaded successfully' "$T/app.err"
# The tray comes last in the start: by then a variant choice at start would have been logged.
check "the start scores no CPU variant (the default engine needs none)" bash -c \
  "! grep -q 'whisper: CPU variant' '$T/app.err' && ! pgrep -f '^$PREFIX/bin/voxtrel-cpu-scorer' >/dev/null"
check "app still running" kill -0 "$APP_PID"
# The variants are scored, at the first whisper load, by the helper installed beside the binary:
# it opens the prefix's variants, bound to the prefix's libggml-base, each with its score.
check "the CPU scorer is installed beside the binary" test -x "$PREFIX/bin/voxtrel-cpu-scorer"
bash -c 's=$1; shift; "$s" $$ "$@" 3>&1 >/dev/null; :' _ "$PREFIX/bin/voxtrel-cpu-scorer" \
  "$PREFIX/lib/voxtrel/libggml-base.so.0" "$PREFIX"/lib/voxtrel/libggml-cpu-*.so >"$T/scores" 2>&1
check "the installed scorer scores every installed variant" bash -c \
  "[ \$(grep -cE '^[0-9]+ score [0-9]+\$' '$T/scores') -eq \$(ls '$PREFIX'/lib/voxtrel/libggml-cpu-*.so | wc -l) ] && grep -qE ' score [1-9]' '$T/scores'"
check "app still running" kill -0 "$APP_PID"
if [ "$fail" -ne 0 ]; then
  echo "--- install.log"; cat "$T/install.log"; cat "$T/folder.log" "$T/package.log" 2>/dev/null; echo "--- app stderr"; tail -n 30 "$T/app.err"
fi
echo "install.sh: $pass passed, $fail failed"
[ "$fail" -eq 0 ]
