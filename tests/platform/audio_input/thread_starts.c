/* Counts the threads this process starts. The test binary's pthread_create is found before the C
 * library's by every library in the process (libpulse, libstdc++), and hands each call on. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>

static int started;

typedef int (*create_fn)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*), void* arg) {
    static create_fn real;
    if (!real) real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    __atomic_add_fetch(&started, 1, __ATOMIC_SEQ_CST);
    return real(thread, attr, start, arg);
}

int thread_starts(void) { return __atomic_load_n(&started, __ATOMIC_SEQ_CST); }
