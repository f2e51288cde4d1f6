// Model download and archive extraction beside the reference tools, over loopback, run by hand:
//   <build>/bench/download_bench [repetitions]
// 1. download_model("medium") of a 1,000,000,000-byte file against `curl -s -o` from the same
//    server; 2. extract_model_archive of a ~500 MB .tar.bz2 (random bytes, so it does not
//    shrink) against `tar xjf`. Ours and the reference run in turns; prints min / median / max of
//    each side's time and of the ratio of each turn (ours / reference), and the peak memory of
//    each side: ours as the growth of this process's resident set over what it held right
//    before the run (the server, the buffers of earlier steps are not ours to count), the
//    reference as the tool's whole process. Everything it makes lives under TMPDIR and is removed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "model_manager/model_manager.h"
#include "test_support/loopback_server.h"
#include "test_support/source_tree.h"
#include "test_support/temp_dir.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace voxtrel;
using bench::Spread;
using bench::spread;

namespace {

constexpr uint64_t kDownloadBytes = 1'000'000'000;
constexpr int kArchiveFiles = 5;
constexpr int kArchiveFileBytes = 100'000'000;  // five of them: ~500 MB of archive

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double status_mib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stod(line.substr(std::strlen(field))) / 1024.0;
    return 0;
}
// The peak resident set is reset to what the process holds now; the growth over it is what a
// run added.
double held_before_mib = 0;
void reset_peak_memory() {
    std::ofstream("/proc/self/clear_refs") << "5";
    held_before_mib = status_mib("VmRSS:");
}
double peak_memory_mib() { return std::max(0.0, status_mib("VmHWM:") - held_before_mib); }

struct ChildRun {
    double seconds = 0;
    double peak_mib = 0;  // the largest resident set among the program and what it started
    int status = -1;
};

// Runs the program from a forked helper, so the helper's children figures hold only the
// program and what it started (tar's bzip2), not the archive maker run before.
ChildRun run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ChildRun run;
    int report[2];
    if (pipe(report) != 0) return run;
    const auto start = Clock::now();
    const pid_t helper = fork();
    if (helper == 0) {
        ::close(report[0]);
        long values[2] = {0, -1};
        pid_t pid = -1;
        if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) == 0) {
            int status = 0;
            waitpid(pid, &status, 0);
            struct rusage children {};
            getrusage(RUSAGE_CHILDREN, &children);
            values[0] = children.ru_maxrss;
            values[1] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        [[maybe_unused]] ssize_t written = ::write(report[1], values, sizeof values);
        _exit(0);
    }
    ::close(report[1]);
    long values[2] = {0, -1};
    [[maybe_unused]] ssize_t got = ::read(report[0], values, sizeof values);
    ::close(report[0]);
    int status = 0;
    waitpid(helper, &status, 0);
    run.seconds = seconds_since(start);
    run.peak_mib = values[0] / 1024.0;
    run.status = static_cast<int>(values[1]);
    return run;
}

void write_random_file(const fs::path& path, uint64_t bytes) {
    std::vector<char> block(1 << 20);
    std::mt19937_64 random(42);
    for (size_t i = 0; i < block.size(); i += 8) {
        const uint64_t v = random();
        std::memcpy(block.data() + i, &v, 8);
    }
    std::ofstream out(path, std::ios::binary);
    for (uint64_t left = bytes; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        block[0] = static_cast<char>(left);  // no two blocks alike
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

void report(const char* what, const std::vector<double>& ours, double ours_mib, const std::vector<double>& reference,
            double reference_mib, const char* tool) {
    std::vector<double> ratios;
    for (size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i] / reference[i]);
    const Spread o = spread(ours), r = spread(reference), q = spread(ratios);
    std::printf("%s (min / median / max)\n", what);
    std::printf("  ours      %7.2f / %7.2f / %7.2f s   peak %6.1f MiB above what was held before\n", o.min, o.median,
                o.max, ours_mib);
    std::printf("  %-9s %7.2f / %7.2f / %7.2f s   peak %6.1f MiB (whole process)\n", tool, r.min, r.median, r.max,
                reference_mib);
    std::printf("  ratio     %7.3f / %7.3f / %7.3f\n", q.min, q.median, q.max);
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    testing::NoProxy no_proxy;
    testing::TempDir work;  // under TMPDIR, removed at the end
    testing::ScopedEnv data("VOXTREL_DATA_DIR", (work.path() / "data").c_str());
    testing::LoopbackServer server;
    testing::ScopedEnv base("VOXTREL_WHISPER_BASE_URL", server.http_url("/w").c_str());
    const fs::path models = work.path() / "data" / "models";

    // Download.
    const fs::path served = work.path() / "served.bin";
    write_random_file(served, kDownloadBytes);
    server.route("/w/resolve/main/ggml-medium.bin", {{"file", served.string()}});
    const std::string url = server.http_url("/w/resolve/main/ggml-medium.bin");
    std::vector<double> ours, reference;
    double ours_peak = 0, reference_peak = 0;
    for (int i = 0; i < repetitions; ++i) {
        fs::remove_all(models);
        reset_peak_memory();
        auto start = Clock::now();
        if (auto done = model_manager::download_model(nullptr, "medium"); !done) {
            std::fprintf(stderr, "download failed: %s\n", done.error().c_str());
            return 1;
        }
        ours.push_back(seconds_since(start));
        ours_peak = std::max(ours_peak, peak_memory_mib());
        fs::remove_all(models);

        const fs::path copy = work.path() / "curl.bin";
        ChildRun curl = run_program({"curl", "-s", "-o", copy.string(), url});
        if (curl.status != 0 || fs::file_size(copy) != kDownloadBytes) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        fs::remove(copy);
        reference.push_back(curl.seconds);
        reference_peak = std::max(reference_peak, curl.peak_mib);
    }
    fs::remove(served);
    report("download 1 GB", ours, ours_peak, reference, reference_peak, "curl -o");

    // Extraction.
    const fs::path archive = work.path() / "model.tar.bz2";
    {
        std::string entries = R"([{"name":"sherpa-onnx-moonshine-tiny-en-int8","type":"dir"})";
        const char* files[] = {"preprocess.onnx", "encode.int8.onnx", "uncached_decode.int8.onnx",
                               "cached_decode.int8.onnx", "tokens.txt"};
        for (int f = 0; f < kArchiveFiles; ++f)
            entries += std::string(R"(,{"name":"sherpa-onnx-moonshine-tiny-en-int8/)") + files[f] + R"(","random":)" +
                       std::to_string(kArchiveFileBytes) + "}";
        entries += "]";
        const fs::path spec = work.path() / "spec.json";
        std::ofstream(spec) << R"({"entries":)" << entries << R"(,"level":1,"streams":16,"jobs":8})";
        const std::string script = (testing::source_tree() / "tests/model_manager/make_archive.py").string();
        const auto made_at = Clock::now();
        const std::string made = testing::command_output("python3 '" + script + "' '" + archive.string() + "' < '" +
                                                         spec.string() + "' && echo ok");
        if (made.find("ok") == std::string::npos) {
            std::fprintf(stderr, "archive not made: %s\n", made.c_str());
            return 1;
        }
        std::printf("(archive of %.1f MB made in %.1f s)\n", fs::file_size(archive) / 1e6, seconds_since(made_at));
    }
    ours.clear();
    reference.clear();
    ours_peak = reference_peak = 0;
    const fs::path expected = models / "sherpa-onnx-moonshine-tiny-en-int8";
    const fs::path untar = work.path() / "untar";
    for (int i = 0; i < repetitions; ++i) {
        fs::remove_all(models);
        fs::create_directories(models);
        const fs::path temporary = models / "sherpa-onnx-moonshine-tiny-en-int8.tar.bz2.tmp";
        fs::create_hard_link(archive, temporary);  // the extraction removes what it unpacked
        reset_peak_memory();
        auto start = Clock::now();
        if (auto done = model_manager::extract_model_archive(temporary, models, expected, "sherpa_moonshine",
                                                             fs::file_size(archive));
            !done) {
            std::fprintf(stderr, "extraction failed: %s\n", done.error().c_str());
            return 1;
        }
        ours.push_back(seconds_since(start));
        ours_peak = std::max(ours_peak, peak_memory_mib());
        fs::remove_all(models);

        fs::remove_all(untar);
        fs::create_directories(untar);
        ChildRun tar = run_program({"tar", "xjf", archive.string(), "-C", untar.string()});
        if (tar.status != 0) {
            std::fprintf(stderr, "tar failed\n");
            return 1;
        }
        fs::remove_all(untar);
        reference.push_back(tar.seconds);
        reference_peak = std::max(reference_peak, tar.peak_mib);
    }
    report("extract ~500 MB", ours, ours_peak, reference, reference_peak, "tar xjf");
    return 0;
}
