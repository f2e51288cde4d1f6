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
