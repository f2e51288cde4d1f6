/*
 * Gives each ggml CPU variant library a score by running the voxtrel-cpu-scorer helper, and
 * remembers each answer under the file's identity and this CPU. cpu_variant_scores holds
 * MEMORY_MUTEX, loads MEMORY.cpu and the store file once, and sends only unremembered variants to
 * score_in_scorer. score_in_scorer starts the scorer in its own process group and reads one line
 * per variant from a pipe. On a bad line, crash, exit or timeout it ends the run, charges the
 * variant being asked and starts again from the next one. Lasting answers are written back to the
 * store; the others are returned once and then dropped.
 */
#include "whisper_engine/cpu_variants.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "support/environment.h"
#include "support/helper_program.h"
#include "support/log.h"
#include "support/setting_file.h"
#include "support/unicode.h"
#include "whisper_engine/whisper_engine.h"

namespace voxtrel::whisper_engine {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using support::log_line;

// The name support::helper_program looks up; when it is not found, every variant gets an error
// naming it.
constexpr std::string_view kScorer = "voxtrel-cpu-scorer";
// The first line of the store; a store whose first line differs is ignored whole.
constexpr std::string_view kStoreHeader = "voxtrel CPU variant scores 1";

// What a file answered, and whether it would answer the same again: a variant that was stopped
// for time may have met a busy machine, and is asked again next time.
struct Scored {
    // Every slot that score_in_scorer hands back has been overwritten, either by an answer or by a
    // failure text.
    support::Result<int> score = support::err("not scored");
    // Only lasting answers go to the store and outlive the call that made them; a timeout leaves
    // this false.
    bool lasting = false;
};

// The process-wide cache, guarded by MEMORY_MUTEX. Scores are keyed by file identity, so a
// replaced or touched library misses and is asked again.
struct Memory {
    std::string cpu;  // cpu_identity() of the entries
    std::map<std::tuple<uint64_t, uint64_t, uint64_t, int64_t, int64_t>, Scored> scores;
    fs::path store;
    // Reset by remember_cpu_variant_scores_in, so a newly named store is read on the next
    // cpu_variant_scores call.
    bool store_read = false;
};
std::mutex MEMORY_MUTEX;
Memory MEMORY;

// The key order matches the field order of the store's lines.
auto key_of(const FileIdentity& id) { return std::tuple(id.device, id.inode, id.size, id.modified_s, id.modified_ns); }

// One decimal, for failure texts: 2000 ms gives "2.0 s".
std::string seconds_text(std::chrono::milliseconds limit) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(limit.count()) / 1000.0);
    return text;
}

// The scorer's text as the log may show it: one line of UTF-8.
std::string printable(std::string_view text) {
    bool plain = support::is_valid_utf8(text);
    // Text passes unchanged only when it is valid UTF-8 with no control byte (below 0x20, or
    // 0x7f); a newline, for instance, sends it through quoted_for_log.
    for (unsigned char c : text) plain = plain && c >= 0x20 && c != 0x7f;
    return plain ? std::string(text) : support::quoted_for_log(text);
}

// One run of the scorer over `variants`, its own process group: whatever a variant starts goes
// with it.
struct Run {
    // Set to -1 by end_scorer, so a second end_scorer on the same run does nothing.
    pid_t pid = -1;
    int fd = -1;
    bool exited = false;  // a zombie now: its pid and group stay ours until reaped
};

// The arguments are the scorer, this pid (the scorer quits unless this process is its parent), the
// base library, then the variants from `from` on. The scorer numbers its answers from 0, so its
// "0" is variants[from].
support::Result<Run> start_scorer(const fs::path& scorer, const fs::path& base, const std::vector<CpuVariant>& variants,
                                  size_t from) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of other children; the scorer gets the write end only through
    // the dup2 to descriptor 3.
    if (::pipe2(fds, O_CLOEXEC) != 0) return support::err(std::string("no pipe: ") + std::strerror(errno));
    std::vector<std::string> args{scorer.native(), std::to_string(::getpid()), base.native()};
    for (size_t i = from; i < variants.size(); ++i) args.push_back(variants[i].library.native());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = support::user_environment();
    std::vector<char*> envp = support::environment_block(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 0 to 2 go to /dev/null and everything from 4 up is closed, so descriptor 3 is
    // the scorer's only way to answer.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Process group 0 makes the child lead a group of its own, which kill(-pid) in end_scorer
    // reaches. The empty mask and default dispositions keep this process's blocked or ignored
    // signals from changing how the scorer dies.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, scorer.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return support::err(std::string("the scorer did not start: ") + std::strerror(rc));
    }
    // fd is the read end; the rest of Run keeps its defaults.
    return Run{pid, fds[0]};
}

// Whether the scorer has ended, without reaping it (its pid and group stay taken till then).
bool has_exited(Run& run) {
    if (run.exited) return true;
    siginfo_t info{};
    // WNOWAIT leaves the child a zombie, so its pid and group id cannot be reused before
    // end_scorer signals the group.
    if (::waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return run.exited = errno == ECHILD;  // reaped elsewhere (SIGCHLD ignored)
    // With WNOHANG and a child still running, si_pid stays 0 from the zeroed info.
    return run.exited = info.si_pid == run.pid;
}

// Ends the run's whole group and reaps the scorer: its status, when it could be waited for (a
// process the kernel cannot stop in time, asleep in a driver, is left rather than waited on).
std::optional<int> end_scorer(Run& run) {
    // The pipe is closed first, so the read end is closed even when there is no pid left to end.
    if (run.fd >= 0) ::close(run.fd);
    run.fd = -1;
    if (run.pid < 0) return std::nullopt;
    // After SIGKILL to the group, waitpid is polled every 2 ms for at most 500 ms. When that runs
    // out the pid is dropped unreaped and nullopt is returned, which ended_text reports as an end
    // without an answer.
    const auto until = Clock::now() + std::chrono::milliseconds(500);
    ::kill(-run.pid, SIGKILL);
    std::optional<int> status;
    for (;;) {
        int s = 0;
        const pid_t done = ::waitpid(run.pid, &s, WNOHANG);
        if (done == run.pid) {
            status = s;
            break;
        }
        // Any waitpid error other than EINTR, ECHILD included, ends the wait with no status.
        if ((done < 0 && errno != EINTR) || Clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run.pid = -1;
    return status;
}

// "<index> score <n>" or "<index> error <why>" for the variant at `index`; nothing when the line
// is none of these.
std::optional<Scored> parse_line(std::string_view line, size_t index) {
    // `index` is counted within the run. For example, with index 2, "2 score 17" gives Scored{17,
    // true}, while "2 score 17x", "2 score " or "3 score 17" give nothing.
    const std::string prefix = std::to_string(index) + " ";
    if (!line.starts_with(prefix)) return std::nullopt;
    line.remove_prefix(prefix.size());
    if (line.starts_with("score ")) {
        line.remove_prefix(6);
        int score = 0;
        const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), score);
        // from_chars must use up the whole rest; an empty rest is turned away explicitly.
        if (error != std::errc() || end != line.data() + line.size() || line.empty()) return std::nullopt;
        return Scored{score, true};
    }
    // The scorer's reason is made printable; an error answer counts as lasting, just as a score
    // does.
    if (line.starts_with("error ")) return Scored{support::err(printable(line.substr(6))), true};
    return std::nullopt;
}

std::string ended_text(const std::optional<int>& status) {
    // The signal's strsignal text names the crash. A missing status, from a scorer that was not
    // reaped, falls through to the generic text.
    if (status && WIFSIGNALED(*status))
        return std::string("its scorer crashed (") + strsignal(WTERMSIG(*status)) + ")";
    if (status && WIFEXITED(*status))
        return "its scorer ended (exit status " + std::to_string(WEXITSTATUS(*status)) + ") without an answer";
    return "its scorer ended without an answer";
}

// Asks the scorer for every variant, running it again after the one that cost it its run.
std::vector<Scored> score_in_scorer(const fs::path& base, const std::vector<CpuVariant>& variants,
                                    const ScoringLimits& limits) {
    std::vector<Scored> out(variants.size());
    const std::optional<fs::path> scorer = support::helper_program(kScorer);
    if (!scorer) {
        for (Scored& s : out) s.score = support::err("the helper program " + std::string(kScorer) + " is missing");
        return out;
    }
    // One deadline for all the runs together, measured from the start of this call.
    const auto overall = Clock::now() + limits.overall;
    size_t next = 0;
    while (next < variants.size()) {
        // Checked before each start. The variants not yet asked get errors that stay not lasting,
        // so a later call asks them again.
        if (Clock::now() >= overall) {
            for (; next < variants.size(); ++next)
                out[next].score = support::err("not asked: scoring the CPU variants took its whole " +
                                               seconds_text(limits.overall));
            break;
        }
        // Each run starts at `next`, so variants that have already answered are not asked again.
        auto started = start_scorer(*scorer, base, variants, next);
        if (!started) {
            for (; next < variants.size(); ++next) out[next].score = support::err(started.error());
            break;
        }
        Run run = *started;
        const size_t first = next;
        std::string buffer;
        // The per-variant clock starts with the run and restarts at each accepted answer.
        auto last_answer = Clock::now();
        std::optional<std::string> failure;  // why the variant being asked costs this run
        // Cleared only by a timeout: a crash, bad line or overlong line is lasting, so that file
        // is not asked again on this CPU.
        bool lasting = true;
        while (next < variants.size() && !failure) {
            const auto now = Clock::now();
            // For example, with limits of 2000 ms and 10000 ms and a last answer at 9000 ms, until
            // is 10000 ms, and the failure text names the overall limit.
            const auto until = std::min(last_answer + limits.per_variant, overall);
            if (now >= until) {
                failure = until == overall ? "not answered within the " + seconds_text(limits.overall) +
                                                 " for all the CPU variants"
                                           : "its scorer gave no answer within " + seconds_text(limits.per_variant) +
                                                 " and was stopped";
                lasting = false;
                break;
            }
            // Short waits: the scorer's end is seen even while something it started holds the pipe.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
            pollfd p{run.fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 20)));
            if (ready < 0 && errno == EINTR) continue;
            // A timeout after the scorer has exited ends the answers even while a process it
            // started still holds the pipe; a zero-byte read means no process holds a write end.
            bool eof = ready == 0 && has_exited(run);  // ended, and nothing more to read
            if (ready > 0) {
                char chunk[512];
                const ssize_t n = ::read(run.fd, chunk, sizeof chunk);
                if (n < 0 && errno == EINTR) continue;
                eof = n <= 0;
                if (n > 0) buffer.append(chunk, static_cast<size_t>(n));
            }
            // One read can carry several answers. Each complete line must carry the expected index
            // within the run, and the first line that does not ends the run.
            for (size_t end; !failure && next < variants.size() && (end = buffer.find('\n')) != std::string::npos;) {
                const std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 1);
                std::optional<Scored> scored =
                    line.size() <= kMaxScorerLine ? parse_line(line, next - first) : std::nullopt;
                if (!scored) {
                    failure = "its scorer answered " + support::quoted_for_log(line.substr(0, 64));
                    break;
                }
                out[next++] = std::move(*scored);
                last_answer = Clock::now();
            }
            if (failure) break;
            // A partial line past the limit fails without waiting for its newline. Bytes left over
            // after the last expected answer fail too, and at end-of-file the scorer is reaped so
            // that its status explains the failure.
            if (next < variants.size() && buffer.size() > kMaxScorerLine)
                failure = "its scorer answered more than " + std::to_string(kMaxScorerLine) + " bytes on one line";
            else if (next == variants.size() && !buffer.empty())
                failure = "its scorer answered more than it was asked";
            else if (eof && next < variants.size())
                failure = ended_text(end_scorer(run));
        }
        // Runs after a success as well, killing whatever is left in the group; after an
        // end-of-file failure it finds the pid already cleared.
        end_scorer(run);
        // The variant being asked when the run failed is charged and skipped, and the outer loop
        // starts the scorer again from the one after it.
        if (failure && next < variants.size()) {
            out[next].score = support::err(*failure);
            out[next].lasting = lasting;
            ++next;
        } else if (failure && next == variants.size()) {
            // The last variant answered and then wrote more: its answer is not to be trusted.
            out[next - 1] = Scored{support::err(*failure), true};
        }
    }
    // One entry per variant, in the order of `variants`.
    return out;
}

// The store is marked read first, so a missing or rejected file is not read again on every call.
// Each entry line is "device inode size seconds nanoseconds kind rest"; a malformed line is
// skipped, and every loaded entry is lasting.
void read_store(Memory& memory) {
    memory.store_read = true;
    if (memory.store.empty() || memory.cpu.empty()) return;
    const std::optional<std::string> text = support::read_setting_file(memory.store, "whisper");
    if (!text) return;
    std::istringstream lines(*text);
    std::string line;
    if (!std::getline(lines, line) || line != kStoreHeader) return;
    if (!std::getline(lines, line) || line != "cpu " + memory.cpu) return;  // another CPU's scores
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        FileIdentity id;
        std::string kind;
        if (!(words >> id.device >> id.inode >> id.size >> id.modified_s >> id.modified_ns >> kind)) continue;
        std::string rest;
        std::getline(words, rest);
        // After the extraction with >>, `rest` starts with the separating space, which is removed
        // here.
        if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
        if (kind == "score") {
            int score = 0;
            const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), score);
            if (error == std::errc() && end == rest.data() + rest.size() && !rest.empty())
                memory.scores[key_of(id)] = Scored{score, true};
        } else if (kind == "error" && !rest.empty()) {
            memory.scores[key_of(id)] = Scored{support::err(printable(rest)), true};
        }
    }
}

// Rewrites the whole store from this call's variants alone, writing only their lasting entries.
void write_store(const Memory& memory, const std::vector<CpuVariant>& variants) {
    if (memory.store.empty() || memory.cpu.empty()) return;
    std::string text(kStoreHeader);
    text += "\ncpu ";
    text += memory.cpu;
    text += '\n';
    for (const CpuVariant& v : variants) {
        const auto found = memory.scores.find(key_of(v.identity));
        if (found == memory.scores.end() || !found->second.lasting) continue;
        const FileIdentity& id = v.identity;
        text += std::to_string(id.device) + " " + std::to_string(id.inode) + " " + std::to_string(id.size) + " " +
                std::to_string(id.modified_s) + " " + std::to_string(id.modified_ns) + " " +
                (found->second.score ? "score " + std::to_string(*found->second.score)
                                     : "error " + found->second.score.error()) +
                "\n";
    }
    if (auto written = support::write_setting_file(memory.store, text); !written)
        log_line("whisper: the CPU variant scores could not be kept in " + debug_path(memory.store) + ": " +
                 written.error());
}

}  // namespace

// Keeps the vendor, family, model, model name and flags lines of the block before the first blank
// line, and hashes them into 16 hex digits.
std::string cpu_identity() {
    std::ifstream in("/proc/cpuinfo");
    std::string line, kept;
    while (std::getline(in, line) && !line.empty()) {  // the first processor's block
        if (line.starts_with("vendor_id") || line.starts_with("model name") || line.starts_with("flags") ||
            line.starts_with("cpu family") || line.starts_with("model\t"))
            kept += line + "\n";
    }
    // Without a flags line the identity is empty, and read_store and write_store then do nothing.
    if (kept.find("flags") == std::string::npos) return {};
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : kept) hash = (hash ^ c) * 1099511628211ull;
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// In-memory scores are kept; the new store is read and merged on the next cpu_variant_scores.
void remember_cpu_variant_scores_in(const fs::path& file) {
    std::lock_guard<std::mutex> lock(MEMORY_MUTEX);
    MEMORY.store = file;
    MEMORY.store_read = false;
}

std::vector<support::Result<int>> cpu_variant_scores(const fs::path& base_library,
                                                     const std::vector<CpuVariant>& variants,
                                                     const ScoringLimits& limits) {
    std::lock_guard<std::mutex> lock(MEMORY_MUTEX);
    // An empty identity is tried again on the next call.
    if (MEMORY.cpu.empty()) MEMORY.cpu = cpu_identity();
    if (!MEMORY.store_read) read_store(MEMORY);
    std::vector<CpuVariant> unknown;
    // Only variants whose exact file identity has no remembered answer are sent to the scorer.
    for (const CpuVariant& v : variants)
        if (!MEMORY.scores.contains(key_of(v.identity))) unknown.push_back(v);
    if (!unknown.empty()) {
        const auto started = Clock::now();
        std::vector<Scored> scored = score_in_scorer(base_library, unknown, limits);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        log_line("whisper: CPU variants scored: " + std::to_string(unknown.size()) + " in " + std::to_string(ms) +
                 " ms");
        // The store is rewritten only when at least one new answer is lasting.
        bool lasting = false;
        for (size_t i = 0; i < unknown.size(); ++i) {
            lasting = lasting || scored[i].lasting;
            MEMORY.scores[key_of(unknown[i].identity)] = std::move(scored[i]);
        }
        if (lasting) write_store(MEMORY, variants);
    }
    std::vector<support::Result<int>> out;
    for (const CpuVariant& v : variants) {
        // Every variant has an entry here, either remembered or just scored.
        Scored& s = MEMORY.scores[key_of(v.identity)];
        out.push_back(s.score);
        // Erased only after it has been copied into the result, so this call still returns it.
        if (!s.lasting) MEMORY.scores.erase(key_of(v.identity));  // asked again next time
    }
    return out;
}

}  // namespace voxtrel::whisper_engine
