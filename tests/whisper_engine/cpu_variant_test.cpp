// The choice among ggml's CPU variants (libggml-cpu-<variant>.so). It holds for the whole
// process, so each case runs in a fresh process of its own: it prints what differs and exits 1,
// or exits 0.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "test_support/nobody.h"
#include "test_support/speech_models.h"
#include "test_support/temp_dir.h"
#include "whisper_engine/cpu_variants.h"
#include "whisper_engine/whisper_engine.h"

namespace voxtrel::whisper_engine {
namespace {

namespace fs = std::filesystem;
using voxtrel::testing::contains;

const fs::path kBaseline = VOXTREL_GGML_BASELINE_CPU;  // the build's x64 variant

// How a scorer that crashed is told: the address sanitizer's handler turns the signal into an
// exit without an answer.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kScorerCrashed = "its scorer ended (exit status 1) without an answer";
#else
constexpr const char* kScorerCrashed = "its scorer crashed (Segmentation fault)";
#endif

class Differences {
public:
    void expect(bool holds, const std::string& what) {
        if (!holds) text_ += what + "\n";
    }
    [[noreturn]] void finish() {
        std::fputs(text_.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(text_.empty() ? 0 : 1);
    }

private:
    std::string text_;
};

// Loads the generated model and checks that it says its text.
void transcribes(Differences& d) {
    auto loaded = load_model(voxtrel::testing::whisper_test_model());
    d.expect(loaded.ok(), "load: " + (loaded ? std::string("ok") : loaded.error()));
    auto text = transcribe(voxtrel::testing::to_floats(voxtrel::testing::speech_like(32000)), "en", {});
    d.expect(text.ok() && *text == voxtrel::testing::kWhisperTestText,
             "transcript: " + (text ? *text : "error " + text.error()));
}

[[noreturn]] void baseline_alone_is_chosen() {
    Differences d;
    {
        voxtrel::testing::TempDir dir;
        const fs::path copy = dir.path() / kBaseline.filename();
        fs::copy_file(kBaseline, copy);
        voxtrel::testing::LogCapture log;
        auto chosen = load_cpu_backend(dir.path());
        d.expect(chosen.ok() && *chosen == "x64", "chosen: " + (chosen ? *chosen : chosen.error()));
        // The first choice stands: the build's folder, with every variant, is not looked at.
        auto again = load_cpu_backend();
        d.expect(again.ok() && *again == "x64", "second call: " + (again ? *again : again.error()));
        transcribes(d);
        const std::string lines = log.text();
        d.expect(contains(lines, "whisper: CPU variant x64 from \"" + copy.string() + "\"\n"), "log: " + lines);
        d.expect(voxtrel::testing::count(lines, "whisper: CPU variant ") == 1, "variant named more than once");
    }
    d.finish();
}

[[noreturn]] void no_variant_fails_the_load() {
    Differences d;
    {
        voxtrel::testing::TempDir dir;  // empty
        voxtrel::testing::LogCapture log;
        const std::string why = "no CPU backend this CPU runs in \"" + dir.path().string() + "\"";
        auto chosen = load_cpu_backend(dir.path());
        d.expect(!chosen.ok() && chosen.error() == why, "chosen: " + (chosen ? *chosen : chosen.error()));
        auto loaded = load_model(voxtrel::testing::whisper_test_model());
        d.expect(!loaded.ok() && loaded.error() == "Failed to load whisper model: " + why,
                 "load: " + (loaded ? std::string("ok") : loaded.error()));
        d.expect(!is_loaded(), "a model is resident");
        d.expect(contains(log.text(), "whisper: " + why + "\n"), "log: " + log.text());
    }
    d.finish();
}

// The build's variants, copied into `dir` (all but `left_out`); returns the copies.
std::vector<fs::path> copy_variants(const fs::path& dir, const std::string& left_out = "") {
    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(kBaseline.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("libggml-cpu-") || entry.path().extension() != ".so" || name == left_out) continue;
        copies.push_back(dir / name);
        fs::copy_file(entry.path(), copies.back());
    }
    return copies;
}

std::string shown(const support::Result<std::string>& chosen) { return chosen ? *chosen : "error " + chosen.error(); }

// What a fresh process chooses from `dir` (keeping the scores in `store`, when given): the choice
// holds for the process, so it is made in a child, which writes it back, with " (scored)" when it
// ran the scorer.
std::string chosen_in_child(const fs::path& dir, const fs::path& store = {}) {
    int fds[2];
    if (::pipe(fds) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        voxtrel::testing::LogCapture log;
        remember_cpu_variant_scores_in(store);
        std::string answer = shown(load_cpu_backend(dir));
        if (log.contains("whisper: CPU variants scored: ")) answer += " (scored)";
        (void)!::write(fds[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? answer : "the child died: " + std::to_string(status);
}

std::string without_scored(std::string answer) {
    if (answer.ends_with(" (scored)")) answer.resize(answer.size() - 9);
    return answer;
}

void write_at(const fs::path& file, std::streamoff at, const std::string& bytes) {
    std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
    out.seekp(at);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The dynamic section overwritten with 'A's, every header intact and the size unchanged: only
// the loader, reading it, can tell.
void overwrite_dynamic_section(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    Elf64_Ehdr header{};
    in.read(reinterpret_cast<char*>(&header), sizeof header);
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        in.seekg(static_cast<std::streamoff>(header.e_phoff + i * sizeof segment));
        in.read(reinterpret_cast<char*>(&segment), sizeof segment);
        if (segment.p_type == PT_DYNAMIC)
            write_at(file, static_cast<std::streamoff>(segment.p_offset), std::string(segment.p_filesz, 'A'));
    }
}

struct Damage {
    const char* name;
    std::function<void(const fs::path&)> apply;
    const char* why;  // what the log line says of the file, after its name
};

const Damage kDamages[] = {
    {"cut to 100,000 bytes", [](const fs::path& f) { fs::resize_file(f, 100000); },
     "cut short: the file has 100000 bytes; segment "},
    {"cut to 4,000 bytes", [](const fs::path& f) { fs::resize_file(f, 4000); },
     "cut short: the file has 4000 bytes; segment "},
    {"empty", [](const fs::path& f) { fs::resize_file(f, 0); }, "cut short: the file has 0 bytes; the ELF header takes bytes up to 64"},
    {"program headers placed past the end",
     [](const fs::path& f) { write_at(f, 32, std::string("\xff\xff\xff\x7f\0\0\0\0", 8)); },  // e_phoff
     "; the program header table takes bytes up to "},
    {"no ELF header", [](const fs::path& f) { write_at(f, 0, "MZ\0\0"); }, "not an ELF file"},
    {"dynamic section overwritten", overwrite_dynamic_section, kScorerCrashed},
};

// The variant this CPU would choose, damaged: the start goes on with the one it would choose
// were that file not there at all, and the log names the damaged file.
[[noreturn]] void damaged_variant_is_skipped(const Damage& damage) {
    Differences d;
    {
        voxtrel::testing::TempDir all, without;
        copy_variants(all.path());
        const std::string best = without_scored(chosen_in_child(all.path()));
        const fs::path damaged = all.path() / ("libggml-cpu-" + best + ".so");
        d.expect(fs::exists(damaged), "chosen from intact copies: " + best);
        copy_variants(without.path(), damaged.filename().string());
        const std::string expected = without_scored(chosen_in_child(without.path()));
        damage.apply(damaged);

        voxtrel::testing::LogCapture log;
        auto chosen = load_cpu_backend(all.path());
        const std::string want = expected.starts_with("error ")
                                     ? "error no CPU backend this CPU runs in \"" + all.path().string() + "\""
                                     : expected;
        d.expect(shown(chosen) == want, "chosen: " + shown(chosen) + ", without the file: " + expected);
        const std::string lines = log.text();
        const size_t skipped = lines.find("whisper: CPU variant " + best + " skipped, \"" + damaged.string() + "\": ");
        d.expect(skipped != std::string::npos && lines.find(damage.why, skipped) < lines.find('\n', skipped),
                 "log: " + lines);
        if (chosen) transcribes(d);
    }
    d.finish();
}

struct StandIn {
    const char* library;  // built by this test's CMakeLists.txt
    const char* variant;  // the name it sits under
    const char* why;
};

const StandIn kStandIns[] = {
    {VOXTREL_VARIANT_STAND_IN_CRASHES, "crashes", kScorerCrashed},
    {VOXTREL_VARIANT_STAND_IN_HANGS, "hangs", "its scorer gave no answer within 2.0 s and was stopped"},
    {VOXTREL_VARIANT_STAND_IN_FLOODS, "floods", "its scorer answered more than 256 bytes on one line"},
    {VOXTREL_VARIANT_STAND_IN_UNSCORED, "unscored", "it has no ggml_backend_score"},
};

// Libraries among the variants that are none (their scorer crashes, never returns or answers
// without end, or they have no scorer), all in one folder, and one that scores best of all but
// gives no backend: the choice is what it would be without them, each is named in the log, and
// a whisper model loads.
[[noreturn]] void stand_ins_are_skipped() {
    Differences d;
    {
        voxtrel::testing::TempDir dir;
        copy_variants(dir.path());
        const std::string expected = without_scored(chosen_in_child(dir.path()));
        std::vector<std::string> lines;
        for (const StandIn& stand_in : kStandIns) {
            const fs::path placed = dir.path() / ("libggml-cpu-" + std::string(stand_in.variant) + ".so");
            fs::copy_file(stand_in.library, placed);
            lines.push_back("whisper: CPU variant " + std::string(stand_in.variant) + " skipped, \"" +
                            placed.string() + "\": " + stand_in.why + "\n");
        }
        const fs::path wins = dir.path() / "libggml-cpu-wins.so";
        fs::copy_file(VOXTREL_VARIANT_STAND_IN_WINS, wins);
        voxtrel::testing::LogCapture log;
        auto chosen = load_cpu_backend(dir.path());
        d.expect(shown(chosen) == expected, "chosen: " + shown(chosen) + ", without them: " + expected);
        for (const std::string& line : lines) d.expect(contains(log.text(), line), "no line " + line);
        d.expect(voxtrel::testing::count(log.text(), " skipped, ") == lines.size(), "more skipped: " + log.text());
        d.expect(contains(log.text(), "whisper: CPU variant wins passed over, \"" + wins.string() +
                                          "\": it scored 2147483647 but gives no CPU backend\n"),
                 "log: " + log.text());
        if (chosen) transcribes(d);
    }
    d.finish();
}

// The scores are asked for once per file: a later choice, in this process or a later one keeping
// them in the same file, asks the scorer only for a file that changed.
[[noreturn]] void scores_are_remembered_per_file() {
    Differences d;
    {
        voxtrel::testing::TempDir dir, kept;
        copy_variants(dir.path());
        const fs::path counts = dir.path() / "libggml-cpu-counts.so";
        fs::copy_file(VOXTREL_VARIANT_STAND_IN_COUNTS, counts);
        const fs::path scored_log = kept.path() / "scored", store = kept.path() / "scores.txt";
        voxtrel::testing::ScopedEnv env("VOXTREL_TEST_SCORED_LOG", scored_log.c_str());
        auto times_scored = [&] { return fs::exists(scored_log) ? fs::file_size(scored_log) : 0; };

        const std::string first = chosen_in_child(dir.path(), store);
        d.expect(first.ends_with(" (scored)") && times_scored() == 1, "first: " + first);
        const std::string again = chosen_in_child(dir.path(), store);
        d.expect(again == without_scored(first) && times_scored() == 1, "again: " + again);
        d.expect(fs::status(store).permissions() == (fs::perms::owner_read | fs::perms::owner_write),
                 "the kept scores are open to others");
        // Another modification time is another file.
        fs::last_write_time(counts, fs::last_write_time(counts) - std::chrono::hours(1));
        const std::string changed = chosen_in_child(dir.path(), store);
        d.expect(changed == first && times_scored() == 2, "changed: " + changed);
        // Without a file to keep them in, a process remembers them for itself.
        remember_cpu_variant_scores_in({});
        struct stat st {};
        ::stat(counts.c_str(), &st);
        const std::vector<CpuVariant> variants{
            {counts, {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec}}};
        const fs::path base = kBaseline.parent_path() / "libggml-base.so";
        auto once = cpu_variant_scores(base, variants);
        auto twice = cpu_variant_scores(base, variants);
        d.expect(once[0].ok() && *once[0] == 0 && twice[0].ok() && *twice[0] == 0 && times_scored() == 3,
                 "in memory: scored " + std::to_string(times_scored()) + " times");
    }
    d.finish();
}

// Every variant damaged: no CPU backend, and the model's load says so (the app itself starts).
[[noreturn]] void all_variants_damaged_fail_the_load() {
    Differences d;
    {
        voxtrel::testing::TempDir dir;
        const std::vector<fs::path> copies = copy_variants(dir.path());
        for (size_t i = 0; i < copies.size(); ++i) kDamages[i % std::size(kDamages)].apply(copies[i]);
        voxtrel::testing::LogCapture log;
        const std::string why = "no CPU backend this CPU runs in \"" + dir.path().string() + "\"";
        auto chosen = load_cpu_backend(dir.path());
        d.expect(!chosen.ok() && chosen.error() == why, "chosen: " + shown(chosen));
        auto loaded = load_model(voxtrel::testing::whisper_test_model());
        d.expect(!loaded.ok() && loaded.error() == "Failed to load whisper model: " + why,
                 "load: " + (loaded ? std::string("ok") : loaded.error()));
        d.expect(log.count(" skipped, ") == copies.size(), "log: " + log.text());
    }
    d.finish();
}

#ifdef VOXTREL_GGML_CPU_ALL_VARIANTS
bool cpu_has(const std::string& flag) {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("flags")) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        for (std::string word; words >> word;)
            if (word == flag) return true;
        return false;
    }
    return false;
}
#endif

[[noreturn]] void build_folder_gives_the_best() {
    Differences d;
    {
        voxtrel::testing::LogCapture log;
        auto chosen = load_cpu_backend();
        d.expect(chosen.ok(), "chosen: " + (chosen ? *chosen : chosen.error()));
        // Beside libggml in the build, as the RPATH found it.
        const std::string from = "from \"" + (kBaseline.parent_path() / "libggml-cpu-").string();
        d.expect(contains(log.text(), "whisper: CPU variant " + (chosen ? *chosen : "") + " " + from),
                 "log: " + log.text());
#ifdef VOXTREL_GGML_CPU_ALL_VARIANTS
        // Every x86-64 CPU of the last fifteen years has SSE4.2 and so a better variant than x64.
        if (cpu_has("sse4_2")) d.expect(chosen.ok() && *chosen != "x64", "x64 chosen on a CPU with SSE4.2");
#endif
        transcribes(d);
    }
    d.finish();
}

class WhisperCpuVariant : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }  // a fresh process
};

TEST_F(WhisperCpuVariant, BaselineAloneIsChosenNamedOnceAndTranscribes) {
    EXPECT_EXIT(baseline_alone_is_chosen(), ::testing::ExitedWithCode(0), "");
}

TEST_F(WhisperCpuVariant, WithoutAnyVariantTheLoadFailsWithItsReason) {
    EXPECT_EXIT(no_variant_fails_the_load(), ::testing::ExitedWithCode(0), "");
}

TEST_F(WhisperCpuVariant, DamagedChoiceIsSkippedForTheNextBestNamedInTheLog) {
    for (const Damage& damage : kDamages) {
        SCOPED_TRACE(damage.name);
        EXPECT_EXIT(damaged_variant_is_skipped(damage), ::testing::ExitedWithCode(0), "");
    }
}

TEST_F(WhisperCpuVariant, LibrariesThatScoreNothingOrWinWithoutABackendArePassedOverNamedInTheLog) {
    EXPECT_EXIT(stand_ins_are_skipped(), ::testing::ExitedWithCode(0), "");
}

TEST_F(WhisperCpuVariant, ScoresAreRememberedForTheVeryFileOnThisCpu) {
    EXPECT_EXIT(scores_are_remembered_per_file(), ::testing::ExitedWithCode(0), "");
}

// The same choices made by an unprivileged user (under root: nobody), whose scorer cannot do
// what root's could.
[[noreturn]] void as_nobody(const std::function<void()>& body) {
    if (std::string failed = voxtrel::testing::become_nobody(); !failed.empty()) {
        std::fprintf(stderr, "%s\n", failed.c_str());
        std::_Exit(2);
    }
    body();
    std::_Exit(3);  // the body leaves by its own exit
}

TEST_F(WhisperCpuVariant, VariantsThatCrashTheirScorerAreSkippedForAnUnprivilegedUser) {
    EXPECT_EXIT(as_nobody([] { damaged_variant_is_skipped(kDamages[std::size(kDamages) - 1]); }),
                ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(as_nobody(stand_ins_are_skipped), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(as_nobody(scores_are_remembered_per_file), ::testing::ExitedWithCode(0), "");
}

TEST_F(WhisperCpuVariant, AllVariantsDamagedFailTheLoadWithItsReason) {
    EXPECT_EXIT(all_variants_damaged_fail_the_load(), ::testing::ExitedWithCode(0), "");
}

TEST_F(WhisperCpuVariant, BuildFolderGivesTheBestVariantTheCpuRuns) {
    EXPECT_EXIT(build_folder_gives_the_best(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace voxtrel::whisper_engine
