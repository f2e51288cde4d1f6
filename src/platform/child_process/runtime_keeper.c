/* voxtrel-runtime-keeper: the keeper of one resident runtime (the program and every process it
 * starts), a small program of its own so that nothing of the app's memory is kept alive beside
 * the runtime. The app starts it (see runtime_keeper_protocol.h for its arguments and
 * descriptors); it
 *   - leaves the app's session for one of its own, so that the runtime's signals to its group
 *     never reach the app, and starts the program in that session's group (not as a group leader
 *     of its own: a program may call setsid() itself);
 *   - is the runtime's subreaper, so every process the program starts stays its descendant, even
 *     one that daemonizes;
 *   - on the app's SIGTERM sends SIGTERM and SIGCONT once to each process of the runtime (and to
 *     each that appears later), SIGKILL to what is left when the grace ends, and ends once the
 *     last of them has ended, handing the program's wait status to the app;
 *   - at the app's end (the life pipe closes) ends the runtime at once;
 *   - keeps a sentinel beside it, a fork of itself in a process group of its own, which ends the
 *     runtime when the keeper dies (its parent-death signal) or when the app dies while the keeper
 *     is stopped. The sentinel finds the runtime's processes by the session they share (which it
 *     keeps alive by being in it) and by the mark in their environment (for those that left the
 *     session), and signals a process only through a pidfd taken before the process was checked.
 * Signals from anyone but the app are taken and ignored: a runtime that signals its own group
 * does not stop its keeper. Only libc is used. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "runtime_keeper_protocol.h"

enum {
    kRoundMs = 20,         /* while stopping: processes may reparent here or appear */
    kSweepLimitMs = 3000,  /* how long the sentinel goes on finding processes to end */
    kMaxSignalled = 4096,
};

static pid_t keeper_pid, app_pid, program_pid = -1, sentinel_pid = -1;
static int signal_fd = -1;
static const char* mark; /* "VOXTREL_RUNTIME_MARK=<value>" as it stands in the environment */

static long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

static void send_message(int fd, int kind, int value) {
    struct KeeperMessage m = {kind, value};
    ssize_t n;
    do n = write(fd, &m, sizeof m);
    while (n < 0 && errno == EINTR);
}

static int pidfd_of(pid_t pid) { return (int)syscall(SYS_pidfd_open, pid, 0); }

static int signal_pidfd(int pidfd, int sig) { return (int)syscall(SYS_pidfd_send_signal, pidfd, sig, NULL, 0); }

/* Reads a small /proc file into buf (NUL-terminated); its length, or -1. */
static ssize_t read_small(const char* path, char* buf, size_t size) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t got = 0;
    while (got + 1 < size) {
        const ssize_t n = read(fd, buf + got, size - 1 - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    buf[got] = '\0';
    return (ssize_t)got;
}

struct Stat {
    char state;
    long ppid, session;
    unsigned long long start; /* in clock ticks since boot: with the pid, names one process */
};

static int stat_of(pid_t pid, struct Stat* out) {
    char path[64], buf[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    if (read_small(path, buf, sizeof buf) <= 0) return -1;
    const char* p = strrchr(buf, ')');
    if (!p) return -1;
    long pgrp = 0;
    /* After the name: state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
     * utime stime cutime cstime priority nice num_threads itrealvalue starttime */
    if (sscanf(p + 2, "%c %ld %ld %ld %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &out->state,
               &out->ppid, &pgrp, &out->session, &out->start) != 5)
        return -1;
    return 0;
}

/* The children of every thread of pid, appended to list (at most cap in all). */
static size_t add_children(pid_t pid, pid_t* list, size_t count, size_t cap) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
    DIR* tasks = opendir(path);
    if (!tasks) return count;
    struct dirent* task;
    while ((task = readdir(tasks)) != NULL) {
        if (task->d_name[0] == '.') continue;
        char file[300], buf[4096];
        snprintf(file, sizeof file, "/proc/%d/task/%s/children", (int)pid, task->d_name);
        if (read_small(file, buf, sizeof buf) <= 0) continue;
        for (char* s = buf; *s && count < cap;) {
            char* end;
            const long child = strtol(s, &end, 10);
            if (end == s) break;
            list[count++] = (pid_t)child;
            s = end;
        }
    }
    closedir(tasks);
    return count;
}

/* ---- The keeper's stop: every descendant but the sentinel, each TERMed once, then KILLed ---- */

static struct {
    pid_t pid;
    unsigned long long start;
} signalled[kMaxSignalled];
static size_t signalled_count;

static int was_signalled(pid_t pid, unsigned long long start) {
    for (size_t i = 0; i < signalled_count; ++i)
        if (signalled[i].pid == pid && signalled[i].start == start) return 1;
    return 0;
}

/* One round over the runtime's tree, top down: a process counts as the runtime's when its parent,
 * read after its pidfd was taken, is the process it was listed under. Returns how many live
 * processes were found. */
static size_t signal_round(int kill_now) {
    enum { kCap = 8192 };
    static pid_t pids[kCap], parents[kCap];
    size_t count = 0, found = 0;
    {
        pid_t first[kCap];
        const size_t n = add_children(keeper_pid, first, 0, kCap);
        for (size_t i = 0; i < n; ++i)
            if (first[i] != sentinel_pid) {
                pids[count] = first[i];
                parents[count++] = keeper_pid;
            }
    }
    for (size_t at = 0; at < count; ++at) {
        const int pidfd = pidfd_of(pids[at]);
        if (pidfd < 0) continue;
        struct Stat st;
        if (stat_of(pids[at], &st) != 0 || st.ppid != parents[at]) {
            close(pidfd);
            continue;
        }
        if (st.state != 'Z' && st.state != 'X') {
            ++found;
            if (kill_now) {
                signal_pidfd(pidfd, SIGKILL);
            } else if (!was_signalled(pids[at], st.start)) {
                signal_pidfd(pidfd, SIGTERM);
                signal_pidfd(pidfd, SIGCONT);
                if (signalled_count < kMaxSignalled) {
                    signalled[signalled_count].pid = pids[at];
                    signalled[signalled_count++].start = st.start;
                }
            }
            const size_t before = count;
            count = add_children(pids[at], pids, count, kCap);
            for (size_t i = before; i < count; ++i) parents[i] = pids[at];
        }
        close(pidfd);
    }
    return found;
}

/* ---- The sentinel's sweep: every process of the session or with the mark ---- */

static int has_mark(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/environ", (int)pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    static char buf[1 << 16];
    const size_t mark_len = strlen(mark);
    size_t kept = 0; /* the start of an entry cut by the buffer's end, carried over */
    int found = 0;
    for (;;) {
        const ssize_t n = read(fd, buf + kept, sizeof buf - kept);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const size_t len = kept + (size_t)n;
        size_t entry = 0;
        for (size_t i = 0; i < len; ++i) {
            if (buf[i] != '\0') continue;
            if (i - entry == mark_len && memcmp(buf + entry, mark, mark_len) == 0) found = 1;
            entry = i + 1;
        }
        if (found) break;
        kept = len - entry;
        if (kept >= sizeof buf / 2) kept = 0; /* an entry longer than any mark */
        memmove(buf, buf + entry, kept);
    }
    close(fd);
    return found;
}

static int is_runtimes(pid_t pid, const struct Stat* st) {
    return st->session == keeper_pid || (mark && has_mark(pid));
}

/* Ends every process of the runtime it can find, until a pass finds none or the limit passes. */
static void sweep(void) {
    const long give_up = now_ms() + kSweepLimitMs;
    const uid_t self_uid = getuid();
    for (;;) {
        size_t alive = 0;
        DIR* proc = opendir("/proc");
        if (!proc) return;
        struct dirent* entry;
        while ((entry = readdir(proc)) != NULL) {
            char* end;
            const long pid = strtol(entry->d_name, &end, 10);
            if (*end || pid <= 1 || pid == getpid()) continue;
            char path[64];
            struct stat owner;
            snprintf(path, sizeof path, "/proc/%ld", pid);
            if (self_uid != 0 && (stat(path, &owner) != 0 || owner.st_uid != self_uid)) continue;
            struct Stat before, after;
            if (stat_of((pid_t)pid, &before) != 0 || before.state == 'Z' || before.state == 'X') continue;
            if (!is_runtimes((pid_t)pid, &before)) continue;
            const int pidfd = pidfd_of((pid_t)pid);
            if (pidfd < 0) continue;
            /* Checked again through the pid now pinned to one process. */
            if (stat_of((pid_t)pid, &after) == 0 && after.start == before.start && is_runtimes((pid_t)pid, &after)) {
                signal_pidfd(pidfd, SIGKILL);
                ++alive;
            }
            close(pidfd);
        }
        closedir(proc);
        if (alive == 0 || now_ms() > give_up) return;
        struct timespec pause = {0, 10 * 1000000L};
        nanosleep(&pause, NULL);
    }
}

/* The sentinel: waits for the app's end or the keeper's, ends the runtime, and ends. */
static void run_sentinel(void) {
    /* Outside the runtime's group, so that a runtime that signals its group does not reach it. */
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGUSR1);
    close(kKeeperReportFd);
    for (;;) {
        if (getppid() != keeper_pid) break; /* the keeper has died */
        struct pollfd fds[2] = {{signal_fd, POLLIN, 0}, {kKeeperLifeFd, POLLIN, 0}};
        const int ready = poll(fds, 2, 1000);
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents & POLLIN) {
            struct signalfd_siginfo info;
            while (read(signal_fd, &info, sizeof info) < 0 && errno == EINTR) {}
        }
        if (fds[1].revents) {
            char byte;
            ssize_t n;
            while ((n = read(kKeeperLifeFd, &byte, 1)) < 0 && errno == EINTR) {}
            if (n <= 0) { /* the app has ended: a stopped keeper would never see it */
                if (getppid() == keeper_pid) kill(keeper_pid, SIGKILL);
                break;
            }
        }
    }
    sweep();
    _exit(0);
}

/* How many children the keeper has beside the sentinel. */
static size_t runtime_children(void) {
    enum { kCap = 1024 };
    pid_t children[kCap];
    const size_t n = add_children(keeper_pid, children, 0, kCap);
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) count += children[i] != sentinel_pid;
    return count;
}

static void fail_start(int error) {
    send_message(kKeeperReportFd, kKeeperFailed, error);
    _exit(127);
}

int main(int argc, char** argv) {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, NULL);
    /* Whatever a careless library of the app left open goes; the three ours stay. */
    syscall(SYS_close_range, kKeeperLifeFd + 1, ~0U, 0);
    if (argc < 3) fail_start(EINVAL);
    const long grace_ms = strtol(argv[1], NULL, 10);
    mark = NULL;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, kKeeperMarkVariable "=", sizeof kKeeperMarkVariable) == 0) mark = *e;
    keeper_pid = getpid();
    app_pid = getppid();
    for (int fd = kKeeperReportFd; fd <= kKeeperLifeFd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (setsid() < 0) fail_start(errno);
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail_start(errno);
    signal_fd = signalfd(-1, &all, SFD_CLOEXEC);
    if (signal_fd < 0) fail_start(errno);

    sentinel_pid = fork();
    if (sentinel_pid < 0) fail_start(errno);
    if (sentinel_pid == 0) run_sentinel();
    send_message(kKeeperReportFd, kKeeperSentinel, sentinel_pid);

    program_pid = fork();
    if (program_pid < 0) {
        kill(sentinel_pid, SIGKILL);
        fail_start(errno);
    }
    if (program_pid == 0) {
        int error = 0;
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) error = errno;
        if (getppid() != keeper_pid) _exit(127);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, NULL);
        if (!error) {
            execve(argv[2], argv + 2, environ);
            error = errno;
        }
        send_message(kKeeperReportFd, kKeeperFailed, error);
        _exit(127);
    }
    send_message(kKeeperReportFd, kKeeperStarted, program_pid);
    close(kKeeperReportFd);

    int program_status = 0, stopping = 0, life_open = 1;
    long kill_at = 0;
    for (;;) {
        int status;
        pid_t ended;
        while ((ended = waitpid(-1, &status, WNOHANG)) > 0 || (ended < 0 && errno == EINTR)) {
            if (ended == program_pid) {
                program_status = status;
                send_message(kKeeperStatusFd, kKeeperProgramEnded, status);
            } else if (ended == sentinel_pid) {
                sentinel_pid = -1;
            }
        }
        if (ended < 0 || runtime_children() == 0) { /* nothing of the runtime is left */
            if (sentinel_pid > 0) {
                kill(sentinel_pid, SIGKILL);
                while (waitpid(sentinel_pid, &status, 0) < 0 && errno == EINTR) {}
            }
            send_message(kKeeperStatusFd, kKeeperAllEnded, program_status);
            _exit(0);
        }
        if (stopping) signal_round(now_ms() >= kill_at);
        struct pollfd fds[2] = {{signal_fd, POLLIN, 0}, {life_open ? kKeeperLifeFd : -1, POLLIN, 0}};
        if (poll(fds, 2, stopping ? kRoundMs : -1) < 0 && errno != EINTR) {
            stopping = 1;
            kill_at = 0;
        }
        if (fds[0].revents & POLLIN) {
            struct signalfd_siginfo info;
            ssize_t n;
            while ((n = read(signal_fd, &info, sizeof info)) < 0 && errno == EINTR) {}
            if (n == (ssize_t)sizeof info && info.ssi_signo == SIGTERM && (pid_t)info.ssi_pid == app_pid &&
                !stopping) {
                stopping = 1;
                kill_at = now_ms() + grace_ms;
            }
        }
        if (life_open && fds[1].revents) {
            char byte;
            ssize_t n;
            while ((n = read(kKeeperLifeFd, &byte, 1)) < 0 && errno == EINTR) {}
            if (n <= 0) { /* the app has ended */
                life_open = 0;
                stopping = 1;
                kill_at = 0;
            }
        }
    }
}
