// Runs programs with posix_spawnp: no shell, so arguments are never re-parsed. Standard input
// is /dev/null; standard output and error are read through pipes until both close.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/command_runner/command_runner.h"
#include "support/environment.h"

namespace voxtrel::platform {
namespace {

// Owns both ends of a pipe. Each close sets its end to -1, so a second close, or the destructor
// after an early return, does nothing more. O_CLOEXEC keeps the ends out of the child except where
// dup2 places them on 1 and 2.
struct Pipe {
    int fds[2] = {-1, -1};
    bool open() { return pipe2(fds, O_CLOEXEC) == 0; }
    void close_read() {
        if (fds[0] >= 0) ::close(fds[0]), fds[0] = -1;
    }
    void close_write() {
        if (fds[1] >= 0) ::close(fds[1]), fds[1] = -1;
    }
    ~Pipe() {
        close_read();
        close_write();
    }
};

// The user's environment with every locale choice replaced by LC_ALL=C.
std::vector<std::string> c_locale_environment() {
    std::vector<std::string> env;
    for (std::string& entry : support::user_environment()) {
        // LC_ALL starts with LC_ too, so it is dropped here and exactly one LC_ALL=C is added
        // below.
        if (entry.starts_with("LC_") || entry.starts_with("LANG=") || entry.starts_with("LANGUAGE=")) continue;
        env.push_back(std::move(entry));
    }
    env.emplace_back("LC_ALL=C");
    return env;
}

class PosixCommandRunner final : public CommandRunner {
public:
    using CommandRunner::run;
    support::Result<CommandOutput> run(const std::vector<std::string>& argv, ProgramLocale locale) override {
        if (argv.empty()) return support::err("No program given");
        Pipe out, errp;
        // errno comes from whichever pipe2 failed; a pipe that did open is closed by its
        // destructor.
        if (!out.open() || !errp.open()) return support::err(std::strerror(errno));

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // A program that reads its input sees end-of-file at once instead of waiting.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errp.fds[1], 2);

        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        // These pointers point into argv's strings, so argv must stay unchanged until posix_spawnp
        // returns.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);

        std::vector<std::string> env = locale == ProgramLocale::c ? c_locale_environment() : support::user_environment();
        std::vector<char*> envp = support::environment_block(env);

        pid_t pid = -1;
        // posix_spawnp searches PATH and returns an error number instead of setting errno, hence
        // strerror(rc).
        int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return support::err(std::strerror(rc));
        // The parent's write ends must be closed, or the read ends never reach end-of-file and the
        // loop below would wait forever.
        out.close_write();
        errp.close_write();

        CommandOutput result;
        // Both pipes are polled together, so a child that fills one pipe while we block on the
        // other cannot stall.
        pollfd fds[2] = {{out.fds[0], POLLIN, 0}, {errp.fds[0], POLLIN, 0}};
        std::string* sinks[2] = {&result.stdout_text, &result.stderr_text};
        int open_count = 2;
        char buf[4096];
        while (open_count > 0) {
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                // Any other poll error stops reading with what has been collected; the child is
                // still reaped below.
                break;
            }
            for (int i = 0; i < 2; ++i) {
                // POLLHUP and POLLERR also lead to a read, which returns 0 at the end.
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    // On end-of-file, or on a read error other than EINTR, the entry is set
                    // negative, so poll ignores it from now on.
                    fds[i].fd = -1;
                    --open_count;
                }
            }
        }

        int status = 0;
        // The child is reaped only after both pipes have closed; EINTR is retried so the child is
        // not left a zombie.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        // exit(3) gives 3; death by signal 9 gives 128 + 9 = 137; any other status gives -1.
        if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
        else if (WIFSIGNALED(status)) result.exit_status = 128 + WTERMSIG(status);
        else result.exit_status = -1;
        return result;
    }
};

}  // namespace

std::shared_ptr<CommandRunner> make_posix_command_runner() { return std::make_shared<PosixCommandRunner>(); }

}  // namespace voxtrel::platform
