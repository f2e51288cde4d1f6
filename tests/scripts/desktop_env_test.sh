#!/bin/bash
# The test desktop is as private as a desktop session: only a client that holds the run's cookie
# gets in. One without it, or with a forged one, is refused and cannot read the clipboard; under
# root, a client of the user nobody is refused too, and let in once it is handed a copy of the
# cookie (what a test that runs the app as nobody does).
#   tests/scripts/desktop_env_test.sh SOURCE_DIR
set -u
SRC=$(cd "${1:?usage: desktop_env_test.sh SOURCE_DIR}" && pwd)
source "$SRC/scripts/desktop-env.sh"
source "$SRC/tests/test_support/checks.sh"
T=$(mktemp -d)
trap 'desk_env_down; rm -rf "$T"' EXIT
desk_env_up >/dev/null || { echo "FAIL the desktop did not start"; exit 1; }

check "XAUTHORITY exported, in the desktop's folder" test "${XAUTHORITY:-}" = "$DESK_RUN/xauthority"
check "the cookie is the user's alone" test "$(stat -c '%a %u' "${XAUTHORITY:-/none}")" = "600 $(id -u)"
check "the server's cookie file is the user's alone" test "$(stat -c '%a %u' "$DESK_RUN/server-auth")" = "600 $(id -u)"
check "a client with the cookie gets in" bash -c "xdpyinfo -display '$DISPLAY' >/dev/null"
secret="transcript-$RANDOM$RANDOM"
printf '%s' "$secret" | xclip -selection clipboard
check "the clipboard holds the secret for the user" wait_for 10 bash -c "[ \"\$(xclip -o -selection clipboard 2>/dev/null)\" = '$secret' ]"

: >"$T/empty"
: >"$T/forged"
xauth -q -f "$T/forged" add "$DISPLAY" MIT-MAGIC-COOKIE-1 "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
for who in empty forged; do
  check "a client with the $who cookie file is refused" bash -c "! XAUTHORITY='$T/$who' xdpyinfo -display '$DISPLAY' >/dev/null 2>&1"
  out=$(XAUTHORITY="$T/$who" timeout 10 xclip -o -selection clipboard 2>&1)
  check "a client with the $who cookie file cannot read the clipboard" test "${out#*"$secret"}" = "$out"
done

if [ "$(id -u)" -eq 0 ]; then
  chmod 755 "$T"
  check "another user without the cookie is refused" bash -c \
    "! runuser -u nobody -- env -u XAUTHORITY DISPLAY='$DISPLAY' HOME=/nonexistent xdpyinfo >/dev/null 2>&1"
  check "another user cannot read the cookie" bash -c "! runuser -u nobody -- cat '$XAUTHORITY' >/dev/null 2>&1"
  cp "$XAUTHORITY" "$T/nobody-cookie" && chown nobody "$T/nobody-cookie"
  check "another user handed a copy of the cookie gets in" bash -c \
    "runuser -u nobody -- env XAUTHORITY='$T/nobody-cookie' DISPLAY='$DISPLAY' xdpyinfo >/dev/null"
else
  echo "skip another user's client: the test runs as $(id -un), not root, and cannot be another user"
fi

run=$DESK_RUN
desk_env_down
check "down: XAUTHORITY unset with its folder gone" test -z "${XAUTHORITY:-}" -a ! -e "$run"
echo "desktop-env.sh: $pass passed, $fail failed"
[ "$fail" -eq 0 ]
