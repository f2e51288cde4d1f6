/* voxtrel-cpu-scorer: asks each of ggml's CPU variants how well it fits this CPU, in a process of
 * its own, so that a variant whose loader or scorer crashes or hangs costs only this process.
 *
 *   voxtrel-cpu-scorer PARENT_PID BASE_LIBRARY VARIANT...
 *
 * BASE_LIBRARY (libggml-base) is opened first, for the variants to bind to whatever folder they
 * were installed in. For each VARIANT, in order, one line goes to descriptor 3 as soon as it is
 * known: "<index> score <n>" or "<index> error <why>", index counting the VARIANTs from 0. A
 * variant that crashes or hangs here leaves its line unwritten: the app stops this process and
 * asks again for the ones after it. Uses libc and the dynamic loader alone. */
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

enum { kAnswerFd = 3, kMaxWhy = 200 };

static void write_all(const char *bytes, size_t size) {
    while (size > 0) {
        ssize_t n = write(kAnswerFd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(3); /* the app stopped listening */
        bytes += n;
        size -= (size_t)n;
    }
}

/* One line: the loader's text may hold newlines, and the app takes a short line only. */
static void answer(int index, const char *kind, const char *text) {
    char line[kMaxWhy + 32];
    int n = snprintf(line, sizeof line - 1, "%d %s %.*s", index, kind, kMaxWhy, text);
    if (n < 0) return;
    if ((size_t)n > sizeof line - 2) n = (int)(sizeof line - 2);
    for (int i = 0; i < n; ++i)
        if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
    line[n] = '\n';
    write_all(line, (size_t)n + 1);
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fputs("usage: voxtrel-cpu-scorer PARENT_PID BASE_LIBRARY VARIANT...\n", stderr);
        return 2;
    }
    /* Gone with the app; the parent check closes the window before the death signal was set. */
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != (pid_t)strtol(argv[1], NULL, 10)) return 1;
    const struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core); /* a variant's crash leaves no core file behind */

    if (!dlopen(argv[2], RTLD_NOW | RTLD_GLOBAL)) {
        const char *why = dlerror();
        for (int i = 3; i < argc; ++i) answer(i - 3, "error", why ? why : "the base library does not load");
        _exit(0);
    }
    for (int i = 3; i < argc; ++i) {
        const int index = i - 3;
        dlerror();
        void *handle = dlopen(argv[i], RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char *why = dlerror();
            answer(index, "error", why ? why : "it does not load");
            continue;
        }
        int (*score)(void) = (int (*)(void))dlsym(handle, "ggml_backend_score");
        if (!score) {
            answer(index, "error", "it has no ggml_backend_score");
            continue;
        }
        char number[16];
        snprintf(number, sizeof number, "%d", score());
        answer(index, "score", number);
    }
    /* The variants' exit handlers are not ours to run. */
    _exit(0);
}
