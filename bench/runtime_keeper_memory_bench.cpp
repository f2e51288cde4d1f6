// The memory a resident runtime's keeper costs beside the app that started it, in one run: this
// process stands in for the app (it holds and then rewrites a block of its own memory, as the app
// does with its models and buffers), starts a runtime through the child-process layer, and reads
// Rss, Pss and Private_Dirty of every process between the app and the program (the keeper and
// whatever it keeps beside it) and of itself, once after the start and once after it rewrote its
// memory. Prints the figures and each one's share of the app's; aims: keeper Rss <= 2 MB and
// Pss <= 1 MB, whatever the app holds (its sentinel is a fork of it and shares its pages).
//
//   runtime_keeper_memory_bench [APP_MIB]   (default 64)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process/child_process.h"

namespace {

struct Memory {
    long rss = 0, pss = 0, private_dirty = 0;  // kB
    Memory& operator+=(const Memory& m) {
        rss += m.rss;
        pss += m.pss;
        private_dirty += m.private_dirty;
        return *this;
    }
};

Memory memory_of(pid_t pid) {
    Memory m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
        auto field = [&](const char* name, long& out) {
            if (line.rfind(name, 0) == 0) out = std::atol(line.c_str() + std::strlen(name));
        };
        field("Rss:", m.rss);
        field("Pss:", m.pss);
        field("Private_Dirty:", m.private_dirty);
    }
    return m;
}

pid_t parent_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t close = line.rfind(')');
    if (close == std::string::npos) return 0;
    return static_cast<pid_t>(std::atol(line.c_str() + close + 4));  // ") S <ppid>"
}

// Every process that lives between the app and the program, and whatever the keeper forked beside
// the program (a direct child of the keeper other than the program).
std::vector<pid_t> keeper_processes(pid_t program) {
    std::vector<pid_t> out;
    for (pid_t p = parent_of(program); p > 1 && p != ::getpid(); p = parent_of(p)) out.push_back(p);
    if (out.empty()) return out;
    std::ifstream children("/proc/" + std::to_string(out.front()) + "/task/" + std::to_string(out.front()) +
                           "/children");
    for (pid_t c; children >> c;)
        if (c != program) out.push_back(c);
    return out;
}

void report(const char* when, pid_t program) {
    const std::vector<pid_t> pids = keeper_processes(program);
    const Memory app = memory_of(::getpid());
    std::printf("%s: app Rss %ld kB, Pss %ld kB, Private_Dirty %ld kB\n", when, app.rss, app.pss, app.private_dirty);
    Memory all;
    for (size_t i = 0; i < pids.size(); ++i) {
        const Memory m = memory_of(pids[i]);
        all += m;
        std::printf("  %-9s Rss %6ld kB Pss %6ld kB Private_Dirty %6ld kB | of the app's: Rss %.4f Pss %.4f | aim Rss<=2048 "
                    "%s, Pss<=1024 %s\n",
                    i == 0 ? "keeper" : "beside it", m.rss, m.pss, m.private_dirty, static_cast<double>(m.rss) / app.rss,
                    static_cast<double>(m.pss) / app.pss, m.rss <= 2048 ? "met" : "MISSED", m.pss <= 1024 ? "met" : "MISSED");
    }
    std::printf("  %-9s Rss %6ld kB Pss %6ld kB Private_Dirty %6ld kB | of the app's: Rss %.4f Pss %.4f (%zu processes)\n",
                "together", all.rss, all.pss, all.private_dirty, static_cast<double>(all.rss) / app.rss,
                static_cast<double>(all.pss) / app.pss, pids.size());
}

}  // namespace

int main(int argc, char** argv) {
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    std::vector<char> app_memory(mib << 20, 1);  // touched: resident before the start
    auto started = voxtrel::platform::child_processes().start({"/bin/sleep", {"600"}, {}});
    if (!started) {
        std::fprintf(stderr, "could not start the runtime: %s\n", started.error().c_str());
        return 1;
    }
    auto& child = **started;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the program has exec'd
    report("after the start", child.pid());
    for (size_t i = 0; i < app_memory.size(); i += 4096) app_memory[i] = 2;  // the app rewrites its pages
    report("after the app's rewrite", child.pid());
    child.stop();
    return 0;
}
