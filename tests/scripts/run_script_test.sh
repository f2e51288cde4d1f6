#!/bin/bash
# scripts/run.sh from the outside, on a copy of the scripts whose tools are stand-ins that log
# their calls: without a display it says so in one line before touching anything; with one it
# builds only the app, installs the page's packages only when their lock changed, and starts
# the app with the given arguments.
#   tests/scripts/run_script_test.sh SOURCE_DIR
set -u
SRC=$(cd "${1:?usage: run_script_test.sh SOURCE_DIR}" && pwd)
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/tree/web" "$T/tree/build/src" "$T/bin"
cp -r "$SRC/scripts" "$T/tree/"
cp "$SRC/web/package.json" "$SRC/web/package-lock.json" "$T/tree/web/"
touch "$T/tree/build/build.ninja"
CALLS=$T/calls
: >"$CALLS"
for tool in apt-get sudo cmake npm; do
  cat >"$T/bin/$tool" <<STUB
#!/bin/bash
echo "$tool \$*" >>"$CALLS"
[ "$tool \${1:-}" = "npm ci" ] && mkdir -p node_modules
exit 0
STUB
done
# Every package reads as installed, so install-deps.sh goes straight to the page's packages.
printf '#!/bin/bash\necho dpkg-query >>"%s"\nprintf "install ok installed"\n' "$CALLS" >"$T/bin/dpkg-query"
printf '#!/bin/bash\necho "app $*" >>"%s"\n' "$CALLS" >"$T/tree/build/src/voxtrel"
chmod +x "$T/bin/"* "$T/tree/build/src/voxtrel"

source "$SRC/tests/test_support/checks.sh"
run() {  # run OUTFILE ENV...: run.sh --flag with the stand-ins first on PATH
  local out=$1; shift
  env "$@" PATH="$T/bin:$PATH" bash "$T/tree/scripts/run.sh" --flag >"$out" 2>&1
}

for display in unset empty; do
  : >"$CALLS"
  if [ $display = unset ]; then run "$T/out" -u DISPLAY; else run "$T/out" DISPLAY=; fi
  rc=$?
  check "no display ($display): non-zero status" test "$rc" -ne 0
  check "no display ($display): one line" test "$(wc -l <"$T/out")" -eq 1
  check "no display ($display): the line names DISPLAY and X11" grep -q 'DISPLAY.*X11' "$T/out"
  check "no display ($display): nothing installed, built or started" test ! -s "$CALLS"
done

: >"$CALLS"
run "$T/out" DISPLAY=:97
check "first run: succeeds" test $? -eq 0
check "first run: installs the page's packages, without npm's update notice" grep -qx 'npm ci --no-audit --no-fund --no-update-notifier --loglevel=error' "$CALLS"
check "first run: builds only the app" grep -qE '^cmake --build build --parallel [0-9]+ --target voxtrel$' "$CALLS"
check "first run: one build call, no configure (already configured)" test "$(grep -c '^cmake' "$CALLS")" -eq 1
check "first run: starts the app with the arguments" grep -qx 'app --flag' "$CALLS"
check "first run: no apt-get (everything installed)" bash -c "! grep -q '^apt-get\|^sudo' '$CALLS'"

: >"$CALLS"
run "$T/out" DISPLAY=:97
check "second run: no package install" bash -c "! grep -q '^npm' '$CALLS'"
check "second run: starts the app" grep -qx 'app --flag' "$CALLS"

echo '{"changed": true}' >>"$T/tree/web/package-lock.json"
: >"$CALLS"
run "$T/out" DISPLAY=:97
check "changed lock file: packages installed again" grep -q '^npm ci' "$CALLS"

# A fresh machine: nothing reads as installed. run.sh asks apt for the app's packages only; the
# test command adds the desktop, browser and test libraries.
printf '#!/bin/bash\nexit 1\n' >"$T/bin/dpkg-query"
: >"$CALLS"
run "$T/out" DISPLAY=:97
# Root runs apt-get itself; any other user asks sudo to run it.
if [ "$(id -u)" -eq 0 ]; then via=''; else via='sudo '; fi
install=$(grep -E '^(sudo )?apt-get install' "$CALLS")
check "fresh machine: apt-get is called ${via:+through sudo }as $(id -un)" grep -q "^${via}apt-get install" <<<"$install"
for p in libwebkit2gtk-4.1-dev pocketsphinx-en-us pulseaudio-utils fonts-noto-core; do
  check "fresh machine: run.sh installs $p" grep -qw -- "$p" <<<"$install"
done
for p in chromium xvfb libgtest-dev libbenchmark-dev minisign python3-onnx espeak-ng; do
  check "fresh machine: run.sh leaves $p to the tests" bash -c '! grep -qw -- "$0" <<<"$1"' "$p" "$install"
done
: >"$CALLS"
PATH="$T/bin:$PATH" bash "$T/tree/scripts/install-deps.sh" --tests >"$T/out" 2>&1
install=$(grep -E '^(sudo )?apt-get install' "$CALLS")
for p in libwebkit2gtk-4.1-dev chromium xvfb libgtest-dev minisign python3-onnx; do
  check "fresh machine: --tests installs $p" grep -qw -- "$p" <<<"$install"
done

# A user without sudo (as on a shared machine), one package missing: run.sh names it and the one
# command an administrator runs, and stops with status 3 before building anything. Run as an
# unprivileged user: under root, as nobody, from a folder of its own that nobody can enter.
N=$(mktemp -d /tmp/run-script-nosudo.XXXXXX)
trap 'rm -rf "$T" "$N"' EXIT
mkdir -p "$N/bin" "$N/sys"
cp -r "$T/tree" "$N/"
cp "$T/bin/"{apt-get,cmake,npm} "$N/bin/"
printf '#!/bin/bash\nfor p; do :; done\n[ "$p" = pocketsphinx-en-us ] && exit 1\nprintf "install ok installed"\n' >"$N/bin/dpkg-query"
chmod +x "$N/bin/"*
# Every program on PATH but sudo.
IFS=: read -ra dirs <<<"$PATH"
for d in "${dirs[@]}"; do
  for f in "$d"/*; do
    name=${f##*/}
    [ "$name" != sudo ] && [ -x "$f" ] && [ ! -e "$N/sys/$name" ] && ln -s "$f" "$N/sys/$name"
  done
done
sed -i "s|$CALLS|$N/calls|" "$N/bin/"*
: >"$N/calls"
chmod -R a+rwX "$N"
as_user=()
[ "$(id -u)" -eq 0 ] && as_user=(runuser -u nobody --)
"${as_user[@]}" env DISPLAY=:97 HOME="$N" PATH="$N/bin:$N/sys" bash "$N/tree/scripts/run.sh" >"$N/out" 2>&1
rc=$?
check "no sudo: runs as an unprivileged user" test "$("${as_user[@]}" id -u)" -ne 0
check "no sudo: status 3" test "$rc" -eq 3
check "no sudo: names the missing package" grep -qx 'install-deps.sh: these packages are missing: pocketsphinx-en-us' "$N/out"
check "no sudo: the administrator's command" grep -qx '  apt-get install --no-install-recommends pocketsphinx-en-us' "$N/out"
check "no sudo: no 'command not found'" bash -c "! grep -q 'not found' '$N/out'"
check "no sudo: nothing installed or built" test ! -s "$N/calls"
[ "$fail" -eq 0 ] || cat "$N/out"

echo "run.sh: $pass passed, $fail failed"
[ "$fail" -eq 0 ]
