/* Shared libraries that sit among ggml's CPU variants under a variant's name but are none: a
 * scorer that crashes, one that never returns, one that answers without end, a library with no
 * scorer at all, one that scores best but gives no backend, and one that notes each scoring. */
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if defined(STAND_IN_CRASHES)
int ggml_backend_score(void) {
    raise(SIGSEGV);
    return 100;
}
#elif defined(STAND_IN_HANGS)
int ggml_backend_score(void) {
    for (;;) pause();
}
#elif defined(STAND_IN_FLOODS)
/* Writes to every descriptor above the standard ones, without a line's end, for ever. */
int ggml_backend_score(void) {
    static const char block[4096] = {'x'};
    for (;;)
        for (int fd = 3; fd < 64; ++fd) (void)!write(fd, block, sizeof block);
}
#elif defined(STAND_IN_WINS)
int ggml_backend_score(void) { return INT_MAX; }
#elif defined(STAND_IN_COUNTS)
/* One byte to the file $VOXTREL_TEST_SCORED_LOG names each time it is scored. It scores 0 (this CPU
 * cannot run it), so it is never the one loaded: where only the baseline variant is built, a low
 * score would tie with it and be tried first, in this process, scoring once more. */
int ggml_backend_score(void) {
    const char *log = getenv("VOXTREL_TEST_SCORED_LOG");
    int fd = log ? open(log, O_WRONLY | O_APPEND | O_CREAT, 0600) : -1;
    if (fd >= 0) {
        (void)!write(fd, "s", 1);
        close(fd);
    }
    return 0;
}
#else
int ggml_backend_features_of_another_library(void) { return 100; }
#endif
