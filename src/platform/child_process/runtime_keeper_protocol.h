#pragma once
/* What the app and a runtime's keeper (runtime_keeper.c) tell each other, C and C++ alike.
 *
 * The app starts the keeper as
 *     voxtrel-runtime-keeper GRACE_MS PROGRAM [ARGUMENT...]
 * with the environment the program is to get, which holds kKeeperMarkVariable, a value unique to
 * this runtime, and with these descriptors open (every other one is closed):
 *     0, 1, 2                 /dev/null
 *     kKeeperReportFd         write end: one message per fact of the start, closed once the
 *                             program has exec'd (or could not)
 *     kKeeperStatusFd         write end: the program's end, then the runtime's; closed for good
 *                             once no process of the runtime is left
 *     kKeeperLifeFd           read end of a pipe whose write end only the app holds: its end
 *                             is the app's end
 * Every message is one write of a KeeperMessage, smaller than PIPE_BUF and so never torn. */

enum {
    kKeeperReportFd = 3,
    kKeeperStatusFd = 4,
    kKeeperLifeFd = 5,
};

#define kKeeperMarkVariable "VOXTREL_RUNTIME_MARK"
#define kKeeperProgramName "voxtrel-runtime-keeper"

enum KeeperMessageKind {
    kKeeperStarted = 1,       /* report: value is the program's pid */
    kKeeperSentinel = 2,      /* report: value is the pid of the keeper's sentinel */
    kKeeperFailed = 3,        /* report: value is the errno of the failed step */
    kKeeperProgramEnded = 4,  /* status: value is the program's wait status */
    kKeeperAllEnded = 5,      /* status: value is the program's wait status; nothing of it is left */
};

struct KeeperMessage {
    int kind;
    int value;
};
