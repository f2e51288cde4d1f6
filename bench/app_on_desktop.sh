# Sourced by the benchmarks that start the app on the headless desktop: a scratch folder T, the
# app's pid in APP (set it when starting the app), and at exit the app stopped, the desktop taken
# down and T removed. The caller calls desk_env_up itself, with what its run needs.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/desktop-env.sh"
T=$(mktemp -d)
APP=
cleanup() { [ -n "$APP" ] && { kill "$APP" 2>/dev/null; wait "$APP" 2>/dev/null; }; desk_env_down; rm -rf "$T"; }
trap cleanup EXIT
