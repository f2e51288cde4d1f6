// The choice among ggml's CPU variants (libggml-cpu-<variant>.so). It holds for the whole
// process, so each case runs in a fresh process of its own: it prints what differs and exits 1,
// or exits 0.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "test_support/speech_models.h"
#include "test_support/temp_dir.h"
#include "whisper_engine/whisper_engine.h"

namespace voxtrel::whisper_engine {
namespace {

namespace fs = std::filesystem;
using voxtrel::testing::contains;

const fs::path kBaseline = VOXTREL_GGML_BASELINE_CPU;  // the build's x64 variant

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

TEST_F(WhisperCpuVariant, BuildFolderGivesTheBestVariantTheCpuRuns) {
    EXPECT_EXIT(build_folder_gives_the_best(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace voxtrel::whisper_engine
