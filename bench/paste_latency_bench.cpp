// How long the paste takes beyond its fixed waits, on the running X desktop:
//   paste_latency_bench [ROUNDS]      (needs DISPLAY; run inside scripts/desktop-env.sh)
// Each round pastes a text into a text window of another process and times its arrival there.
// Before the text can arrive the paste waits 20 ms by design (10 ms before Control goes down,
// 10 ms before V); the rest is clipboard snapshot, ownership, key delivery and the transfer.
#include "platform/pasteboard/pasteboard.h"
#include "text_injection/text_injection.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using ms = std::chrono::duration<double, std::milli>;

// Reads the whole file as bytes; a file that is missing or unreadable yields an empty string,
// which counts as size 0.
static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (!std::getenv("DISPLAY")) {
        std::fprintf(stderr, "paste_latency_bench: needs an X display\n");
        return 2;
    }
    // Main waits until gtk_init has returned on the thread that goes on to run gtk_main, so the
    // main loop exists before any paste is attempted.
    std::promise<void> ready;
    std::thread([&ready] {
        gtk_init(nullptr, nullptr);
        ready.set_value();
        gtk_main();
    }).detach();
    ready.get_future().wait();

    std::string dir = (std::filesystem::temp_directory_path() / "paste-bench.XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, which is why the string's own buffer is passed.
    if (!mkdtemp(dir.data())) return 2;
    std::string out = dir + "/typed.txt";
    int fds[2];
    if (pipe(fds) != 0) return 2;
    pid_t editor = fork();
    if (editor == 0) {
        // The peer's standard output becomes the pipe, so its first line can be read below; 127 is
        // the exit status if exec fails.
        dup2(fds[1], 1);
        execl(CLIPBOARD_PEER, CLIPBOARD_PEER, "editor", out.c_str(), nullptr);
        _exit(127);
    }
    close(fds[1]);
    FILE* editor_out = fdopen(fds[0], "r");
    char line[128] = {0};
    // The peer must first print "WINDOW=<id>"; the 7 characters of that prefix are skipped, and
    // the trailing line ending is trimmed next.
    if (!std::fgets(line, sizeof line, editor_out) || std::string(line).rfind("WINDOW=", 0) != 0) return 2;
    std::string id(line + 7);
    id.erase(id.find_last_not_of("\r\n") + 1);
    // With --sync, xdotool waits until focus has actually moved, so the first round's keys reach
    // that window.
    if (std::system(("xdotool windowfocus --sync " + id).c_str()) != 0) return 2;

    std::vector<double> arrival, total;
    for (int i = 0; i < rounds; ++i) {
        std::string text = "round " + std::to_string(i) + ";";
        // Arrival means the file grew by the text's length. For example, "round 3;" is 8 bytes, so
        // 40 bytes before means arrival at 48 or more.
        size_t before = slurp(out).size();
        auto t0 = Clock::now();
        auto done = std::async(std::launch::async, [&] { return voxtrel::text_injection::inject_text(text); });
        Clock::time_point arrived{};
        // Polls every 200 µs for up to 3 s; on timeout, arrived keeps its zero value.
        while (Clock::now() - t0 < std::chrono::seconds(3)) {
            if (slurp(out).size() >= before + text.size()) {
                arrived = Clock::now();
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Waits for inject_text to return, which comes after arrival; t1 therefore times the whole
        // call.
        bool ok = done.get().ok();
        auto t1 = Clock::now();
        if (!ok || arrived == Clock::time_point{}) {
            std::fprintf(stderr, "round %d: the text did not arrive\n", i);
            continue;
        }
        arrival.push_back(ms(arrived - t0).count());
        total.push_back(ms(t1 - t0).count());
    }
    kill(editor, SIGTERM);
    waitpid(editor, nullptr, 0);
    std::filesystem::remove_all(dir);
    if (arrival.empty()) return 1;
    // For an even count this takes the upper middle value: with 4 values it takes index 2.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    double a = median(arrival), t = median(total);
    std::printf("paste rounds: %zu\n", arrival.size());
    std::printf("call to text in the window: median %.1f ms = 20 ms fixed waits + %.1f ms rest (target < 50 ms)\n", a,
                a - 20);
    std::printf("whole call (until the clipboard is restored): median %.1f ms = 540 ms fixed waits + %.1f ms rest\n", t,
                t - 540);
    // Rest over the 50 ms target: a = 45 gives 25 / 50 = 0.50.
    std::printf("rest / target: %.2f\n", (a - 20) / 50);
    return 0;
}
