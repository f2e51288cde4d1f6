#!/usr/bin/env bash
# Run by hand: bench/engine_libraries_bench.sh BUILD_DIR [RUNS]
# What the speech engines' libraries (whisper and ggml, sherpa-onnx and ONNX Runtime) add to the
# app: the time to open them beside the time to open every other library the binary needs (each
# list opened in a fresh process, in turns), and their share of the main process's memory at rest
# (Rss and Pss of their mappings in /proc/<pid>/smaps, on the headless desktop, 8 s after the page).
set -euo pipefail
BUILD=$(cd "${1:?usage: engine_libraries_bench.sh BUILD_DIR [RUNS]}" && pwd)
RUNS=${2:-8}
source "$(dirname "$0")/app_on_desktop.sh"
ENGINES='onnxruntime|sherpa|whisper|ggml'
ldd "$BUILD/src/voxtrel" | awk '/=>/ {print $3}' >"$T/all"
grep -Ev "$ENGINES" "$T/all" >"$T/other"
grep -E "$ENGINES" "$T/all" >"$T/engines"
cat >"$T/open.c" <<'C'
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec * 1e3 + t.tv_nsec / 1e6; }
static double open_all(const char *list) {
    FILE *f = fopen(list, "r"); char path[4096]; double t = now();
    while (fgets(path, sizeof path, f)) { path[strcspn(path, "\n")] = 0; if (!dlopen(path, RTLD_NOW | RTLD_GLOBAL)) fprintf(stderr, "%s\n", dlerror()); }
    fclose(f); return now() - t;
}
int main(int argc, char **argv) { double a = open_all(argv[1]); printf("%.2f %.2f\n", a, open_all(argv[2])); return 0; }
C
cc -O2 "$T/open.c" -o "$T/open" -ldl
for _ in $(seq "$RUNS"); do "$T/open" "$T/other" "$T/engines"; done | awk -v n="$(wc -l <"$T/other")" -v e="$(wc -l <"$T/engines")" \
  '{a += $1; b += $2; k++} END {printf "opening: %d other libraries %.1f ms, the %d engine libraries after them %.1f ms (%.1f %%)\n", n, a/k, e, b/k, 100*b/(a+b)}'

desk_env_up >/dev/null
mkdir -p "$T/data"
VOXTREL_DATA_DIR=$T/data "$BUILD/src/voxtrel" >/dev/null 2>"$T/app.err" &
APP=$!
for _ in $(seq 600); do grep -qs 'pill: lazy window created' "$T/app.err" && break; sleep 0.1; done
sleep 8
awk -v pat="$ENGINES" '
/^[0-9a-f]+-[0-9a-f]+ / { engine = ($6 ~ pat) }
/^Rss:/ { rss += $2; if (engine) erss += $2 }
/^Pss:/ { pss += $2; if (engine) epss += $2 }
END { printf "at rest: main process Rss %d kB, Pss %d kB; the engine libraries Rss %d kB, Pss %d kB (%.1f %% of Pss)\n", rss, pss, erss, epss, 100 * epss / pss }' "/proc/$APP/smaps"
