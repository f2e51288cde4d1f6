// Selection and deletion of speech and cleanup models on the generated whisper, NeMo and Moonshine
// models (the Canary folder is a stand-in, behind a stand-in recognizer): which engine is
// resident afterwards, what "active_model.txt" says, what the page is told.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio_stream/audio_stream.h"
#include "fixture.h"
#include "gemma_engine/gemma_engine.h"
#include "main/app.h"
#include "model_manager/engines.h"
#include "model_manager/selection.h"
#include "support/log.h"
#include "platform/shell/fake_shell.h"
#include "sherpa_engine/sherpa_engine.h"
#include "sherpa_engine/stand_in_backend.h"
#include "test_support/speech_models.h"
#include "whisper_engine/whisper_engine.h"

#include "test_support/run_in_child.h"

namespace voxtrel::model_manager {
namespace {

namespace fs = std::filesystem;
using support::log_bool;
using voxtrel::testing::LogCapture;

using voxtrel::testing::contains;

constexpr const char* kCanaryMessage =
    "NVIDIA Canary only transcribes English, Spanish, and French. Switch dictation language, or pick Whisper for "
    "other languages.";

class SelectionTest : public test::ModelsFolderTest {
protected:
    platform::FakeShell shell;

    void SetUp() override {
        main::connect_engines();  // as the application does at start-up
        audio_stream::set_stt_config("whisper", "en", {}, false, "");
        whisper_engine::unload_model();
        sherpa_engine::unload_model();
    }
    void TearDown() override {
        whisper_engine::unload_model();
        sherpa_engine::unload_model();
    }

    fs::path artifact(std::string_view id) { return models() / std::string(find_speech_model(id)->filename); }

    // The artifact of `id` from the generated models: whisper entries get the scripted model,
    // ONNX entries the folder of their family.
    void provide(std::string_view id) {
        const ModelInfo* entry = find_speech_model(id);
        ASSERT_NE(entry, nullptr);
        fs::create_directories(models());
        if (entry->engine == ENGINE_WHISPER) {
            fs::copy_file(voxtrel::testing::whisper_test_model(), artifact(id), fs::copy_options::overwrite_existing);
        } else if (entry->engine == ENGINE_SHERPA_TRANSDUCER) {
            fs::copy(voxtrel::testing::transducer_test_model(), artifact(id), fs::copy_options::recursive);
        } else if (entry->engine == ENGINE_SHERPA_CANARY) {
            fs::copy(voxtrel::testing::canary_stand_in(), artifact(id), fs::copy_options::recursive);
        } else if (entry->engine == ENGINE_SHERPA_MOONSHINE) {
            fs::copy(voxtrel::testing::moonshine_test_model(), artifact(id), fs::copy_options::recursive);
        } else {
            install(id);
        }
    }

    // "whisper:<name>", "onnx:<id>" or "none".
    std::string resident() {
        std::string out;
        if (auto name = whisper_engine::get_whisper_model_name()) out += "whisper:" + *name;
        auto active = sherpa_engine::lock_active_model();
        if (active->has_value()) out += (out.empty() ? "" : "+") + std::string("onnx:") + (*active)->id;
        return out.empty() ? "none" : out;
    }

    std::vector<std::string> changes() {
        std::vector<std::string> ids;
        for (const auto& e : shell.emitted())
            if (e.event == "model-changed") ids.push_back(e.payload.get<std::string>());
        return ids;
    }
};

using Ids = std::vector<std::string>;

TEST_F(SelectionTest, EachSelectionLeavesOneEngineResident) {
    provide("tiny");
    provide("stt-parakeet");
    LogCapture log;
    ASSERT_TRUE(select_model("tiny", &shell).ok());
    EXPECT_EQ(resident(), "whisper:ggml-tiny.bin");
    EXPECT_EQ(active_file(), "tiny");
    EXPECT_TRUE(log.contains("model_manager: selected model: tiny (ggml-tiny.bin)"));

    auto selected = select_model("stt-parakeet", &shell);
    ASSERT_TRUE(selected.ok()) << selected.error();
    EXPECT_EQ(resident(), "onnx:stt-parakeet");
    EXPECT_EQ(active_file(), "stt-parakeet");
    EXPECT_TRUE(log.contains("sherpa_engine: loaded stt-parakeet"));

    // The same ONNX model again keeps its recognizer, yet the choice is written and sent again.
    const auto before = (*sherpa_engine::lock_active_model())->recognizer;
    ASSERT_TRUE(select_model("stt-parakeet", &shell).ok());
    EXPECT_EQ((*sherpa_engine::lock_active_model())->recognizer, before);
    EXPECT_EQ(log.count("sherpa_engine: model already loaded stt-parakeet"), 1u);

    ASSERT_TRUE(select_model("stt-whisperkit", &shell).ok());
    EXPECT_EQ(resident(), "none");
    EXPECT_EQ(active_file(), "stt-whisperkit");
    EXPECT_EQ(changes(), (Ids{"tiny", "stt-parakeet", "stt-parakeet", "stt-whisperkit"}));
}

TEST_F(SelectionTest, LegacyIdsActOnTheirCatalogueModel) {
    provide("stt-moonshine-base");
    ASSERT_TRUE(select_model("stt-moonshine-ctx", &shell).ok());
    EXPECT_EQ(resident(), "onnx:stt-moonshine-base");
    EXPECT_EQ(active_file(), "stt-moonshine-base");
    EXPECT_EQ(changes(), Ids{"stt-moonshine-base"});
}

TEST_F(SelectionTest, RefusedSelectionsChangeNothing) {
    provide("tiny");
    ASSERT_TRUE(select_model("tiny", &shell).ok());
    struct Case {
        const char* id;
        const char* error;
    } cases[] = {{"nope", "Unknown model ID"},
                 {"Stt-Parakeet-ctx", "Unknown model ID"},
                 {"base", "Model not downloaded yet"},
                 {"stt-parakeet", "Model not downloaded yet"}};
    for (const auto& c : cases) EXPECT_EQ(select_model(c.id, &shell).error(), c.error) << c.id;
    EXPECT_EQ(resident(), "whisper:ggml-tiny.bin");
    EXPECT_EQ(active_file(), "tiny");
    EXPECT_EQ(changes(), Ids{"tiny"});
}

TEST_F(SelectionTest, CanaryFollowsTheDictationLanguage) {
    sherpa_engine::testing::UseStandIn stand_in;
    provide("stt-canary");
    ASSERT_TRUE(select_model("stt-canary", &shell).ok());
    EXPECT_EQ(sherpa_engine::testing::stand_in().created.back().canary_src, "en");
    LogCapture log;
    audio_stream::set_stt_config("whisper", "es-ES", {}, false, "");
    ASSERT_TRUE(select_model("stt-canary", &shell).ok());
    EXPECT_EQ(sherpa_engine::testing::stand_in().created.back().canary_src, "es");
    EXPECT_EQ((*sherpa_engine::lock_active_model())->language, "es-ES");
    EXPECT_TRUE(log.contains("sherpa_engine: loaded stt-canary"));
    EXPECT_FALSE(log.contains("model already loaded"));
}

// A failing selection brings back the model "active_model.txt" still names, so dictation keeps
// working with it; nothing is written or sent.
TEST_F(SelectionTest, CanaryOutsideItsLanguagesRestoresTheRecordedModel) {
    sherpa_engine::testing::UseStandIn stand_in;
    provide("tiny");
    provide("stt-canary");
    provide("stt-moonshine");
    ASSERT_TRUE(select_model("tiny", &shell).ok());
    audio_stream::set_stt_config("whisper", "pt", {}, false, "");
    EXPECT_EQ(select_model("stt-canary", &shell).error(), kCanaryMessage);
    EXPECT_EQ(resident(), "whisper:ggml-tiny.bin");
    EXPECT_EQ(active_file(), "tiny");

    // A resident ONNX model survives a failing ONNX configuration without any reload.
    ASSERT_TRUE(select_model("stt-moonshine", &shell).ok());
    const size_t created = sherpa_engine::testing::stand_in().created.size();
    EXPECT_EQ(select_model("stt-canary", &shell).error(), kCanaryMessage);
    EXPECT_EQ(resident(), "onnx:stt-moonshine");
    EXPECT_EQ(sherpa_engine::testing::stand_in().created.size(), created);
    EXPECT_EQ(changes(), (Ids{"tiny", "stt-moonshine"}));
}

TEST_F(SelectionTest, ResidentCanaryStaysWhenItsNewLanguageIsRefused) {
    sherpa_engine::testing::UseStandIn stand_in;
    provide("stt-canary");
    ASSERT_TRUE(select_model("stt-canary", &shell).ok());
    audio_stream::set_stt_config("whisper", "pt", {}, false, "");
    LogCapture log;
    EXPECT_EQ(select_model("stt-canary", &shell).error(), kCanaryMessage);
    EXPECT_EQ(resident(), "onnx:stt-canary");
    EXPECT_EQ((*sherpa_engine::lock_active_model())->language, "en");
    EXPECT_FALSE(log.contains("could not restore"));
}

TEST_F(SelectionTest, GemmaErrorsPassThroughAndTheRecordedModelReturns) {
    provide("tiny");
    provide("stt-gemma-4-e2b");
    ASSERT_TRUE(select_model("tiny", &shell).ok());
    auto selected = select_model("stt-gemma-4-e2b", &shell);
    ASSERT_FALSE(selected.ok());  // no runtime program on the test machine
    auto direct = gemma_engine::load_model("stt-gemma-4-e2b");
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(selected.error(), direct.error());  // passed through unchanged
    EXPECT_EQ(resident(), "whisper:ggml-tiny.bin");
    EXPECT_EQ(active_file(), "tiny");
}

// Damaged files go to the library in a child process.
TEST_F(SelectionTest, FailedRecognizerCreationRestoresTheRecordedModel) {
    provide("tiny");
    provide("stt-parakeet");
    ASSERT_TRUE(select_model("tiny", &shell).ok());
    test::write_file(artifact("stt-parakeet") / "tokens.txt",
                     "\xE2\x96\x81hello 0\n\xE2\x96\x81voxtrel 1\n<blk> 2\nx 3\n");
    auto outcome = voxtrel::testing::run_in_child([&] {
        auto selected = select_model("stt-parakeet", &shell);
        return (selected ? std::string("selected") : selected.error()) + "|" + resident() + "|" +
               active_file().value_or("-") + "|" + std::to_string(changes().size());
    });
    EXPECT_TRUE(outcome.exited_normally);
    EXPECT_EQ(outcome.answer, "Failed to create Sherpa recognizer|whisper:ggml-tiny.bin|tiny|1");
}

// A tokens.txt line the library's reader cannot take ends the process inside it; the selection
// answers the creation error instead and brings back the recorded model.
TEST_F(SelectionTest, DamagedTokensAreRefusedAndTheRecordedModelReturns) {
    provide("tiny");
    provide("stt-moonshine");
    provide("stt-parakeet");
    ASSERT_TRUE(select_model("tiny", &shell).ok());
    const struct {
        const char* id;
        std::string tokens;
    } cases[] = {
        {"stt-moonshine", "<unk> 0\n<s> 1 extra\n</s> 2\nhello 3\n\xE2\x96\x81voxtrel 4\n"},
        {"stt-parakeet", "\xE2\x96\x81hello 0\n\xE2\x96\x81voxtrel 1\n<blk>\n"},
    };
    for (const auto& c : cases) {
        test::write_file(artifact(c.id) / "tokens.txt", c.tokens);
        auto outcome = voxtrel::testing::run_in_child([&] {
            auto selected = select_model(c.id, &shell);
            return (selected ? std::string("selected") : selected.error()) + "|" + resident() + "|" +
                   active_file().value_or("-");
        });
        EXPECT_TRUE(outcome.exited_normally) << c.id << ": wait status " << outcome.status;
        EXPECT_EQ(outcome.answer, "Failed to create Sherpa recognizer|whisper:ggml-tiny.bin|tiny") << c.id;
    }
}

// A FIFO named like a model file must not stall selection (which holds the selection gate, so
// every later selection and deletion would wait too): it is refused at once, and the next
// selection and the deletion of that model answer.
TEST_F(SelectionTest, FifoInPlaceOfAModelFileIsRefusedAtOnce) {
    const struct {
        const char* id;
        const char* file;  // inside the model's folder; empty: the model's own file
        const char* other;
        const char* error;
    } cases[] = {
        {"stt-moonshine", "tokens.txt", "tiny", "Failed to create Sherpa recognizer"},
        {"stt-parakeet", "encoder.int8.onnx", "tiny", "Failed to create Sherpa recognizer"},
        {"tiny", "", "stt-moonshine", "Failed to load whisper model: the file is a FIFO, not a regular file"},
    };
    for (const auto& c : cases) {
        provide(c.id);
        provide(c.other);
        const fs::path fifo = std::string(c.file).empty() ? artifact(c.id) : artifact(c.id) / c.file;
        fs::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
        auto outcome = voxtrel::testing::run_in_child([&] {
            ::alarm(60);  // a stall ends the child instead of the test run
            LogCapture log;
            auto refused = select_model(c.id, &shell);
            auto other = select_model(c.other, &shell);
            auto deleted = delete_model(c.id, &shell);
            return (refused ? std::string("selected") : refused.error()) + "|" +
                   (other ? std::string("selected ") + resident() : other.error()) + "|" +
                   (deleted ? std::string("deleted") : deleted.error()) + "|" +
                   log_bool(fs::exists(fs::symlink_status(fifo))) + "|" +
                   log_bool(log.contains("a FIFO, not a regular file"));
        });
        EXPECT_TRUE(outcome.exited_normally) << c.id << ": wait status " << outcome.status;
        const std::string other_resident =
            std::string(c.other) == "tiny" ? "whisper:ggml-tiny.bin" : "onnx:stt-moonshine";
        EXPECT_EQ(outcome.answer, std::string(c.error) + "|selected " + other_resident + "|deleted|false|true") << c.id;
        fs::remove_all(models());
    }
}

// What a run that ended inside a load leaves (the note; the desktop test kills a real one): the
// next start refuses the first automatic selection of that model, never the user's.
TEST_F(SelectionTest, AStartAfterADeathInsideALoadRefusesItsFirstAutomaticSelection) {
    provide("tiny");
    provide("stt-parakeet");
    const fs::path note = models() / "loading_model.txt";
    const std::string refusal =
        "model_load_interrupted|Whisper Very Small was not loaded: Voxtrel ended while loading it last time. Choose "
        "Use to try it again.";
    LogCapture log;

    test::write_file(note, "tiny");
    remember_interrupted_load();
    EXPECT_TRUE(log.contains("model_manager: the last run ended while loading tiny"));
    EXPECT_TRUE(select_model("stt-parakeet", &shell, Selection::automatic).ok());  // another model loads
    auto refused = select_model("tiny", &shell, Selection::automatic);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), refusal);
    EXPECT_EQ(resident(), "onnx:stt-parakeet");
    EXPECT_EQ(active_file(), "stt-parakeet");
    // Only the first: a later automatic selection loads it, and a finished load leaves no note.
    test::write_file(note, "tiny");
    EXPECT_TRUE(select_model("tiny", &shell, Selection::automatic).ok());
    EXPECT_EQ(resident(), "whisper:ggml-tiny.bin");
    EXPECT_FALSE(fs::exists(note));

    // The user's own selection is never refused, and afterwards nothing is left to refuse.
    test::write_file(note, "tiny");
    remember_interrupted_load();
    EXPECT_TRUE(select_model("tiny", &shell, Selection::user).ok());
    EXPECT_TRUE(select_model("tiny", &shell, Selection::automatic).ok());
    EXPECT_FALSE(fs::exists(note));
    EXPECT_EQ(changes(), (Ids{"stt-parakeet", "tiny", "tiny", "tiny"}));
}

// The loads nobody chose skip the model the note names, with the automatic selection's refusal,
// as long as it has not loaded in this run: the recorded model after a selection that failed past
// the release of the engines (the page's or the user's), and the fallback after a deletion.
TEST_F(SelectionTest, LoadsNobodyChoseSkipTheModelALoadOfTheLastRunEndedIn) {
    provide("tiny");
    provide("stt-parakeet");
    provide("turbo-q5");
    test::write_file(artifact("base"), "not a model");  // refused by the check, after the release
    const std::string refusal =
        "model_load_interrupted|Whisper Very Small was not loaded: Voxtrel ended while loading it last time. Choose "
        "Use to try it again.";
    const std::string base_refused = "Failed to load whisper model: the file is not a ggml whisper model (bad magic)";
    LogCapture log;

    test::write_file(models() / "active_model.txt", "tiny");
    test::write_file(models() / "loading_model.txt", "tiny");
    remember_interrupted_load();
    for (Selection who : {Selection::automatic, Selection::user, Selection::automatic}) {
        EXPECT_EQ(select_model("base", &shell, who).error(), base_refused);
        EXPECT_EQ(resident(), "none");
        EXPECT_EQ(active_file(), "tiny");
    }
    EXPECT_EQ(log.count("model_manager: could not restore tiny after the failed selection of base: " + refusal), 3u);
    EXPECT_EQ(log.count("model_manager: not loading tiny: the last run ended while loading it"), 3u);
    // The page's own selection of that model is still refused once.
    EXPECT_EQ(select_model("tiny", &shell, Selection::automatic).error(), refusal);

    // Once the model has loaded, nothing is skipped.
    ASSERT_TRUE(select_model("tiny", &shell, Selection::user).ok());
    EXPECT_EQ(select_model("base", &shell).error(), base_refused);
    EXPECT_EQ(resident(), "whisper:ggml-tiny.bin");

    // The fallback after deleting the active model ("turbo-q5" when it is there).
    ASSERT_TRUE(select_model("stt-parakeet", &shell).ok());
    test::write_file(models() / "loading_model.txt", "turbo-q5");
    remember_interrupted_load();
    ASSERT_TRUE(delete_model("stt-parakeet", &shell).ok());
    EXPECT_EQ(resident(), "none");
    EXPECT_TRUE(
        log.contains("model_manager: could not load turbo-q5 after deleting stt-parakeet: "
                     "model_load_interrupted|Whisper Medium was not loaded: Voxtrel ended while "
                     "loading it last time. Choose Use to try it again."));
    // Nothing is resident, so the system recogniser is what the file and the page are told of.
    EXPECT_EQ(active_file(), "stt-whisperkit");
    ASSERT_TRUE(select_model("turbo-q5", &shell, Selection::user).ok());  // leaves nothing noted
    EXPECT_EQ(resident(), "whisper:ggml-large-v3-turbo-q5_0.bin");
    EXPECT_FALSE(fs::exists(models() / "loading_model.txt"));
    EXPECT_EQ(changes(), (Ids{"tiny", "stt-parakeet", "stt-whisperkit", "turbo-q5"}));
}

// The note of a load the last run died in outlives every other load, refused or not, until that
// model loads: each start refuses it again instead of loading it unasked (a model that crashes
// the library would otherwise crash every second start). Each start runs in a child of its own,
// whose memory knows only what the folder says.
TEST_F(SelectionTest, TheNoteOfADeathInsideALoadStaysUntilThatModelLoads) {
    provide("tiny");
    provide("base");
    fs::resize_file(artifact("base"), 65710);  // refused by the check
    test::write_file(models() / "active_model.txt", "tiny");
    const fs::path note = models() / "loading_model.txt";
    test::write_file(note, "tiny");
    // One start: the sweep, then the page's automatic selection of `id`, or the user's.
    auto start = [&](std::string_view id, Selection who) {
        return voxtrel::testing::run_in_child([&] {
            remember_interrupted_load();
            const bool loaded = select_model(id, &shell, who).ok();
            return std::string(loaded ? "loaded" : "refused") + ", resident " + resident() + ", note " +
                   test::read_file(note).value_or("none");
        }).answer;
    };
    EXPECT_EQ(start("base", Selection::automatic), "refused, resident none, note tiny");
    EXPECT_EQ(start("base", Selection::automatic), "refused, resident none, note tiny");
    EXPECT_EQ(start("tiny", Selection::user), "loaded, resident whisper:ggml-tiny.bin, note none");
    // Loaded once, it is what a failed selection brings back.
    EXPECT_EQ(start("base", Selection::automatic), "refused, resident whisper:ggml-tiny.bin, note none");
}

// Two models whose loads a run did not survive, one after the other: the note keeps both, so no
// later start loads either unasked, until each has loaded or been deleted. Every start is a child
// of its own, run by an unprivileged user; its engine load ends the process (as a library that
// crashes would) unless the start is told the load works.
TEST_F(SelectionTest, TheNoteKeepsEveryModelWhoseLoadARunDidNotSurvive) {
    provide("stt-parakeet");
    provide("stt-moonshine");
    test::write_file(models() / "active_model.txt", "stt-parakeet");  // the user's earlier choice
    if (::geteuid() == 0) {
        for (const auto& entry : fs::recursive_directory_iterator(data_.path()))
            ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
        ASSERT_EQ(::chown(data_.path().c_str(), 65534, 65534), 0);
    }
    const fs::path note = models() / "loading_model.txt";
    enum class Load { dies, works };
    struct Pick {
        const char* id;
        Selection who;
        const char* outcome;  // "loaded", or the refusal's code
    };
    // One start: the page's automatic selection of the recorded model, then what the user picks.
    auto start = [&](Load load, std::vector<Pick> picks) {
        return voxtrel::testing::run_as_nobody([&] {
            if (load == Load::dies) {
                EngineCalls calls = engines();
                calls.load_sherpa = [](const ModelInfo&, const fs::path&) -> support::Status {
                    ::raise(SIGKILL);
                    return {};
                };
                connect_engines(std::move(calls));
            }
            remember_interrupted_load();
            for (const Pick& pick : picks) {
                auto selected = select_model(pick.id, &shell, pick.who);
                EXPECT_EQ(selected ? std::string("loaded") : selected.error().substr(0, selected.error().find('|')),
                          pick.outcome)
                    << pick.id;
            }
        });
    };
    const std::string died = "the child ended with wait status " + std::to_string(SIGKILL);
    const Pick page_restores{"stt-parakeet", Selection::automatic, "model_load_interrupted"};

    EXPECT_EQ(start(Load::dies, {{"stt-parakeet", Selection::automatic, ""}}), died);
    EXPECT_EQ(test::read_file(note), "stt-parakeet");  // as older versions wrote it, and read it
    for (int again = 0; again < 3; ++again) {
        EXPECT_EQ(start(Load::dies, {page_restores}), "passed");
        EXPECT_EQ(test::read_file(note), "stt-parakeet");
    }
    EXPECT_EQ(start(Load::dies, {page_restores, {"stt-moonshine", Selection::user, ""}}), died);
    EXPECT_EQ(test::read_file(note), "stt-parakeet\nstt-moonshine");
    // The start after loads neither of them unasked, whichever the page restores.
    EXPECT_EQ(start(Load::dies, {page_restores, {"stt-moonshine", Selection::automatic, "model_load_interrupted"}}),
              "passed");
    EXPECT_EQ(test::read_file(note), "stt-parakeet\nstt-moonshine");

    // The user's Use that loads one drops it; deleting the other drops that one.
    EXPECT_EQ(start(Load::works, {page_restores, {"stt-parakeet", Selection::user, "loaded"}}), "passed");
    EXPECT_EQ(test::read_file(note), "stt-moonshine");
    EXPECT_EQ(voxtrel::testing::run_as_nobody([&] {
                  remember_interrupted_load();
                  EXPECT_TRUE(delete_model("stt-moonshine", &shell).ok());
              }),
              "passed");
    EXPECT_FALSE(fs::exists(note));
}

TEST_F(SelectionTest, DeletingTheActiveModelFallsBack) {
    provide("tiny");
    provide("turbo-q5");
    ASSERT_TRUE(select_model("tiny", &shell).ok());
    LogCapture log;
    ASSERT_TRUE(delete_model("tiny", &shell).ok());
    EXPECT_FALSE(fs::exists(artifact("tiny")));
    EXPECT_TRUE(log.contains("model_manager: deleted " + artifact("tiny").string()));
    EXPECT_EQ(resident(), "whisper:ggml-large-v3-turbo-q5_0.bin");
    EXPECT_EQ(active_file(), std::nullopt);  // "turbo-q5" is what a missing file means

    ASSERT_TRUE(delete_model("turbo-q5", &shell).ok());
    EXPECT_EQ(resident(), "none");
    EXPECT_EQ(active_file(), "stt-whisperkit");

    ASSERT_TRUE(delete_model("stt-whisperkit", &shell).ok());
    EXPECT_TRUE(log.contains("model_manager: delete requested but no file existed for stt-whisperkit"));
    EXPECT_EQ(active_file(), "stt-whisperkit");
    EXPECT_EQ(changes(), (Ids{"tiny", "turbo-q5", "stt-whisperkit", "stt-whisperkit"}));
}

TEST_F(SelectionTest, DeletingAnotherModelTouchesNoEngine) {
    provide("tiny");
    provide("stt-parakeet");
    ASSERT_TRUE(select_model("stt-parakeet-ctx", &shell).ok());
    ASSERT_TRUE(delete_model("tiny", &shell).ok());
    EXPECT_EQ(resident(), "onnx:stt-parakeet");
    EXPECT_EQ(changes(), Ids{"stt-parakeet"});
    ASSERT_TRUE(delete_model("stt-parakeet", &shell).ok());  // a folder goes with everything in it
    EXPECT_FALSE(fs::exists(artifact("stt-parakeet")));
    EXPECT_EQ(resident(), "none");
}

TEST_F(SelectionTest, DeletionSweepsCachesTemporariesAndTheRuntimeCache) {
    fs::create_directories(models());
    test::write_file(models() / "ggml-tiny.bin.tmp", "12345");
    test::write_file(models() / "ggml-tiny.bin_cache" / "a", "123");
    test::write_file(models() / "ggml-tinyX", "keep");
    test::write_file(models() / "ggml-tiny.en.bin", "keep");
    test::write_file(models() / ".litert-lm" / "models" / "tiny" / "link", "1234567");
    LogCapture log;
    ASSERT_TRUE(delete_model("tiny", &shell).ok());  // the model file itself is already gone
    const std::string lines = log.text();
    EXPECT_TRUE(contains(lines, "model_manager: delete requested but no file existed for tiny"));
    EXPECT_TRUE(contains(lines, "model_manager: removed cache artifact ggml-tiny.bin.tmp (5 bytes)"));
    EXPECT_TRUE(contains(lines, "model_manager: removed cache artifact ggml-tiny.bin_cache (3 bytes)"));
    EXPECT_TRUE(contains(lines, "model_manager: reclaimed 15 bytes of runtime cache for tiny"));
    EXPECT_FALSE(fs::exists(models() / ".litert-lm" / "models" / "tiny"));
    EXPECT_TRUE(fs::exists(models() / "ggml-tinyX"));
    EXPECT_TRUE(fs::exists(models() / "ggml-tiny.en.bin"));
    EXPECT_TRUE(changes().empty());
}

TEST(CacheArtifacts, NamesThatBelongToAModel) {
    struct Case {
        const char* name;
        bool belongs;
    } cases[] = {{"ggml-tiny.bin_x", true},    {"ggml-tiny.bin.tmp", true}, {"ggml-tiny.bin.", true},
                 {"ggml-tiny.binx", false},    {"ggml-tiny.bin", false},    {"ggml-tiny.en.bin", false},
                 {"ggml-tiny.bin.\xFF", false}};
    for (const auto& c : cases) EXPECT_EQ(is_cache_artifact_name(c.name, "ggml-tiny.bin"), c.belongs) << c.name;
}

TEST_F(SelectionTest, CleanupModelChoices) {
    fs::create_directories(models());
    EXPECT_EQ(select_formatting_model("fmt-small", &shell).error(), "Formatting model not downloaded yet");
    EXPECT_EQ(select_formatting_model("stt-whisperkit", &shell).error(), "Unknown formatting model ID");
    EXPECT_EQ(delete_formatting_model("fmt-nope").error(), "Unknown formatting model ID");
    test::write_file(models() / "Qwen3-0.6B-Q4_K_M.gguf", "gguf");
    // The language-model runtime's own error comes through unchanged; the choice stays.
    {
        voxtrel::testing::ScopedEnv no_server("VOXTREL_LLAMA_SERVER_BIN", nullptr);
        voxtrel::testing::ScopedEnv empty_path("PATH", models().c_str());
        EXPECT_EQ(select_formatting_model("fmt-small", &shell).error(),
                  "Local Qwen formatting needs llama.cpp's llama-server. Install it once (build llama.cpp and put "
                  "llama-server on PATH or in /usr/local/bin, or name it in VOXTREL_LLAMA_SERVER_BIN), then select "
                  "the formatting model again.");
    }
    EXPECT_EQ(test::read_file(models() / "active_formatting_model.txt"), std::nullopt);

    ASSERT_TRUE(select_formatting_model("fmt-apple", &shell).ok());
    EXPECT_EQ(test::read_file(models() / "active_formatting_model.txt"), "fmt-apple");
    test::write_file(models() / "active_formatting_model.txt", "fmt-small");
    ASSERT_TRUE(activate_apple_formatting(&shell).ok());
    EXPECT_EQ(test::read_file(models() / "active_formatting_model.txt"), "fmt-small");  // left as recorded

    LogCapture log;
    ASSERT_TRUE(delete_formatting_model("fmt-small").ok());
    EXPECT_TRUE(log.contains("model_manager: deleted formatting model Qwen3-0.6B-Q4_K_M.gguf"));
    EXPECT_FALSE(fs::exists(models() / "Qwen3-0.6B-Q4_K_M.gguf"));
    EXPECT_EQ(get_active_formatting_model_id(), "fmt-apple");  // the active one's file is gone too
    test::write_file(models() / "active_formatting_model.txt", "fmt-apple");
    ASSERT_TRUE(delete_formatting_model("fmt-apple").ok());
    EXPECT_EQ(test::read_file(models() / "active_formatting_model.txt"), std::nullopt);

    std::vector<std::string> sent;
    for (const auto& e : shell.emitted())
        if (e.event == "formatting-model-changed") sent.push_back(e.payload.get<std::string>());
    EXPECT_EQ(sent, (Ids{"fmt-apple", "fmt-apple"}));
}

}  // namespace
}  // namespace voxtrel::model_manager
