// Run by hand on the headless desktop: build/bench/second_start_bench [ROUNDS]. Starts the app once
// on a session bus of its own, then alternates, ROUNDS times each, a second start of the app with a
// voxtrel:// link and the same start of a bare GtkApplication with the app's id
// (bare_gtk_application), both handing the link to the running instance. Prints the wall time
// from exec to exit and the CPU time of each (min / median / max) and the ratios of the medians.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "test_support/app_process.h"
#include "test_support/temp_dir.h"

extern char** environ;

namespace {

using voxtrel::bench::Clock;

struct Run {
    int status = -1;
    double wall_ms = 0, cpu_ms = 0;
};

Run run_once(const std::vector<std::string>& args, const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!overrides.count(entry.substr(0, entry.find('=')))) entries.push_back(entry);
    }
    for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
    std::vector<char*> envp, argv;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = args;
    for (auto& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Run run;
    const auto start = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) return run;
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.wall_ms = voxtrel::bench::ms_since(start);
    run.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
                 (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    posix_spawn_file_actions_destroy(&actions);
    return run;
}

void print(const char* name, const std::vector<double>& values) {
    const auto s = voxtrel::bench::spread(values);
    std::printf("  %-28s %8.1f %8.1f %8.1f ms\n", name, s.min, s.median, s.max);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
    voxtrel::testing::TempDir dir;
    voxtrel::testing::PrivateBus bus;
    if (bus.address().empty()) {
        std::fputs("no session bus could be started\n", stderr);
        return 1;
    }
    const auto env = voxtrel::testing::app_test_env(dir, bus, "");
    voxtrel::testing::AppProcess first({VOXTREL_BINARY}, env);
    if (!first.wait_for_stderr("webview: ", std::chrono::seconds(60))) {
        std::fputs("the first instance did not start\n", stderr);
        return 1;
    }
    // Ready when a second start is taken; a few more warm the caches of both programs.
    for (int i = 0; i < 100 && run_once({VOXTREL_BINARY, "voxtrel://open?bench=warm"}, env).status != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < 3; ++i) {
        run_once({VOXTREL_BINARY, "voxtrel://open?bench=warm"}, env);
        run_once({BARE_GTK_APPLICATION, "voxtrel://open?bench=warm"}, env);
    }

    std::vector<double> app_wall, app_cpu, bare_wall, bare_cpu;
    for (int i = 0; i < rounds; ++i) {
        const Run app = run_once({VOXTREL_BINARY, "voxtrel://open?bench=" + std::to_string(i)}, env);
        const Run bare = run_once({BARE_GTK_APPLICATION, "voxtrel://open?bare=" + std::to_string(i)}, env);
        if (app.status != 0 || bare.status != 0) {
            std::fprintf(stderr, "round %d: a start failed (app %d, bare %d)\n", i, app.status, bare.status);
            return 1;
        }
        app_wall.push_back(app.wall_ms);
        app_cpu.push_back(app.cpu_ms);
        bare_wall.push_back(bare.wall_ms);
        bare_cpu.push_back(bare.cpu_ms);
    }
    std::printf("second start, %d rounds alternating (min / median / max):\n", rounds);
    print("voxtrel, exec -> exit", app_wall);
    print("bare GtkApplication", bare_wall);
    print("voxtrel, CPU", app_cpu);
    print("bare GtkApplication, CPU", bare_cpu);
    std::printf("  ratio of medians: wall %.2fx, CPU %.2fx\n",
                voxtrel::bench::median(app_wall) / voxtrel::bench::median(bare_wall),
                voxtrel::bench::median(app_cpu) / voxtrel::bench::median(bare_cpu));
    kill(first.pid(), SIGTERM);
    first.wait_exit(std::chrono::seconds(20));
    return 0;
}
