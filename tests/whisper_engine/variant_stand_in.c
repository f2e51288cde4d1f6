/* Shared libraries that sit among ggml's CPU variants under a variant's name but are none:
 * a scorer that crashes, one that never returns, and a library with no scorer at all. */
#include <signal.h>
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
#else
int ggml_backend_features_of_another_library(void) { return 100; }
#endif
