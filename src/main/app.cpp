#include "main/app.h"

#include <csignal>
#include <cstdio>

namespace voxtrel::main {

int run(int, char**) {
    std::signal(SIGPIPE, SIG_IGN);  // a closed standard error must not end the process
    std::fputs("voxtrel: the desktop shell is not part of this build yet\n", stderr);
    return 1;
}

}  // namespace voxtrel::main
