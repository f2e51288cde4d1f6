# Sourced by the shell-driven tests and benchmarks: counted checks and condition waits.
# shellcheck shell=bash
pass=0 fail=0
check() {  # check NAME COMMAND...: counts and prints the outcome
  local name=$1; shift
  if "$@"; then pass=$((pass+1)); echo "ok   $name"; else fail=$((fail+1)); echo "FAIL $name"; fi
}
wait_for() {  # wait_for SECONDS COMMAND...: polls every WAIT_STEP seconds (0.1)
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do [ $SECONDS -ge $deadline ] && return 1; sleep "${WAIT_STEP:-0.1}"; done
}
# finish_run FOLDER NAME STATUS: FOLDER's screenshots go to NAME/ in the artifacts folder
# (VOXTREL_ARTIFACTS_DIR, else voxtrel-artifacts under TMPDIR), for a person to look at; FOLDER
# itself, logs and all, is removed after a passing run and kept after a failing one. Says where.
finish_run() {
  local folder=$1 to=${VOXTREL_ARTIFACTS_DIR:-${TMPDIR:-/tmp}/voxtrel-artifacts}/$2
  [ -d "$folder" ] || return 0
  rm -rf "$to" && mkdir -p "$to" && (cd "$folder" && find . -name '*.png' -exec cp --parents -t "$to" {} +)
  echo "screenshots: $to"
  if [ "$3" -eq 0 ]; then rm -rf "$folder"; else echo "logs (kept, the run failed): $folder"; fi
}
