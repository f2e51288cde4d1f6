// The ONNX engine: configuration per family, the Canary language codes, vocabulary casing, the
// generated NeMo transducer through the library, and the Canary rebuild on a stand-in.
#include <gtest/gtest.h>

#include <fstream>

#include "model_manager/catalogue.h"
#include "model_manager/models_folder.h"
#include "sherpa_engine/sherpa_engine.h"
#include "stand_in_backend.h"
#include "test_support/speech_models.h"
#include "test_support/temp_dir.h"

namespace voxtrel::sherpa_engine {
namespace {

namespace fs = std::filesystem;
using voxtrel::testing::LogCapture;

// Refusal text for a dictation language outside the Canary set; canary_language_code and
// recognizer_config_for both return it word for word, so the tests compare against it exactly.
constexpr const char* kCanaryMessage =
    "NVIDIA Canary only transcribes English, Spanish, and French. Switch dictation language, or pick Whisper for "
    "other languages.";

// The cases trace the mapping: empty text becomes "en", case is lowered ("EN" gives "en"), and
// only the part before the first "_" or "-" is kept, so "fr_CA" gives "fr" and "ES_419" gives
// "es". "-US" has an empty prefix and falls back to "en" like empty text. "pt" and the full word
// "english" are refused.
TEST(CanaryLanguage, CodesFromDictationLanguages) {
    struct Case {
        const char* language;
        const char* code;  // null: refused
    } cases[] = {{"", "en"},   {"en", "en"},  {"EN", "en"},    {"fr_CA", "fr"},      {"de-DE", "de"},
                 {"es", "es"}, {"-US", "en"}, {"pt", nullptr}, {"english", nullptr}, {"ES_419", "es"}};
    for (const auto& c : cases) {
        auto code = canary_language_code(c.language);
        // A null expectation means the call must fail. The ASSERT keeps a failed result from being
        // dereferenced, and it ends the whole test at the first bad case.
        if (c.code) {
            ASSERT_TRUE(code.ok()) << c.language;
            EXPECT_EQ(*code, c.code) << c.language;
        } else {
            EXPECT_EQ(code.error(), kCanaryMessage) << c.language;
        }
    }
}

// One folder and three families: every config must carry the same shared feature, thread and
// decoding settings, and only the model file fields differ per family.
TEST(RecognizerConfig, EachFamilyGetsItsFilesAndTheSharedSettings) {
    const fs::path folder = "/models/m";
    auto transducer = recognizer_config_for("sherpa_transducer", folder, "fr");
    auto moonshine = recognizer_config_for("sherpa_moonshine", folder, "fr");
    // Canary gets "fr-FR" so the checks below show the region being dropped: both src_lang and
    // tgt_lang come out as plain "fr".
    auto canary = recognizer_config_for("sherpa_canary", folder, "fr-FR");
    ASSERT_TRUE(transducer.ok() && moonshine.ok() && canary.ok());
    // The results are dereferenced without further checks; this is valid only because the ASSERT
    // above stopped the test if any of them had failed.
    for (const RecognizerConfig* config : {&*transducer, &*moonshine, &*canary}) {
        const auto c = config->c_config();
        EXPECT_EQ(c.feat_config.sample_rate, 16000);
        EXPECT_EQ(c.feat_config.feature_dim, 80);
        EXPECT_STREQ(c.model_config.tokens, "/models/m/tokens.txt");
        EXPECT_STREQ(c.model_config.provider, "cpu");
        EXPECT_EQ(c.model_config.num_threads, 2);
        EXPECT_EQ(c.model_config.debug, 0);
        EXPECT_STREQ(c.decoding_method, "greedy_search");
        EXPECT_EQ(c.lm_config.model, nullptr);  // everything else is the library's default
        EXPECT_EQ(c.hotwords_file, nullptr);
        EXPECT_EQ(c.max_active_paths, 0);
    }
    // The transducer family points at the int8 encoder, decoder and joiner and is the only family
    // here that sets model_type.
    const auto t = transducer->c_config();
    EXPECT_STREQ(t.model_config.transducer.encoder, "/models/m/encoder.int8.onnx");
    EXPECT_STREQ(t.model_config.transducer.decoder, "/models/m/decoder.int8.onnx");
    EXPECT_STREQ(t.model_config.transducer.joiner, "/models/m/joiner.int8.onnx");
    EXPECT_STREQ(t.model_config.model_type, "nemo_transducer");
    const auto m = moonshine->c_config();
    EXPECT_STREQ(m.model_config.moonshine.preprocessor, "/models/m/preprocess.onnx");
    EXPECT_STREQ(m.model_config.moonshine.encoder, "/models/m/encode.int8.onnx");
    EXPECT_STREQ(m.model_config.moonshine.uncached_decoder, "/models/m/uncached_decode.int8.onnx");
    EXPECT_STREQ(m.model_config.moonshine.cached_decoder, "/models/m/cached_decode.int8.onnx");
    // Moonshine fills the preprocessor and the two split decoders and leaves merged_decoder null,
    // so only one decoder layout is given to the library.
    EXPECT_EQ(m.model_config.moonshine.merged_decoder, nullptr);
    EXPECT_EQ(m.model_config.model_type, nullptr);
    const auto c = canary->c_config();
    EXPECT_STREQ(c.model_config.canary.encoder, "/models/m/encoder.int8.onnx");
    EXPECT_STREQ(c.model_config.canary.decoder, "/models/m/decoder.int8.onnx");
    EXPECT_STREQ(c.model_config.canary.src_lang, "fr");
    EXPECT_STREQ(c.model_config.canary.tgt_lang, "fr");
    // use_pnc is set to 1 for Canary; the other families are not checked for it.
    EXPECT_EQ(c.model_config.canary.use_pnc, 1);
    EXPECT_EQ(c.model_config.model_type, nullptr);

    // Any engine id outside the three families is refused, and the message repeats the id.
    EXPECT_EQ(recognizer_config_for("sherpa_whisper", folder, "en").error(),
              "Unsupported Sherpa engine: sherpa_whisper");
    EXPECT_EQ(recognizer_config_for("sherpa_canary", folder, "pt").error(), kCanaryMessage);
    // Bytes that are not UTF-8 reach the library as U+FFFD.
    auto latin1 = recognizer_config_for("sherpa_transducer", "/models/mod\xE8le", "en");
    // The single byte 0xE8 is not valid UTF-8, so it becomes the three bytes EF BF BD. The tokens
    // field is a std::string, so the replaced path can be compared directly.
    EXPECT_EQ(latin1->tokens, "/models/mod\xEF\xBF\xBDle/tokens.txt");
}

// A term replaces only whole-word, case-insensitive matches. Letters, digits, "_" and non-ASCII
// bytes all count as part of a word, so "githubber", "my_github", "xgithub" and "éGithub" stay as
// they are, while a comma or space ends a word. Terms are trimmed and blank terms are ignored. In
// the last case "openai" takes "OpenAI", and the "ai" inside it is not a whole word, so only the
// stand-alone "ai" becomes "AI".
TEST(VocabularyCasing, StandAloneMatchesTakeTheTermsCasing) {
    struct Case {
        const char* text;
        std::vector<std::string> terms;
        const char* expected;
    } cases[] = {
        {"i use github daily", {"GitHub"}, "i use GitHub daily"},
        {"GITHUB is here", {"GitHub"}, "GitHub is here"},
        {"on github, too", {"GitHub"}, "on GitHub, too"},
        {"githubber and my_github stay", {"GitHub"}, "githubber and my_github stay"},
        {"github1 xgithub éGithub githubé", {"GitHub"}, "github1 xgithub éGithub githubé"},
        {"github github", {"  GitHub  "}, "GitHub GitHub"},
        {"github", {"", "   "}, "github"},
        {"nothing here", {"GitHub"}, "nothing here"},
        {"", {"GitHub"}, ""},
        {"githubgithub github", {"GitHub"}, "githubgithub GitHub"},
        {"open ai and openai", {"OpenAI", "AI"}, "open AI and OpenAI"},
    };
    // The input text is streamed into each failure so a broken case can be named.
    for (const auto& c : cases) EXPECT_EQ(apply_vocabulary_casing(c.text, c.terms), c.expected) << c.text;
}

// Members are built in declaration order, so data exists before env reads data.str(). Each test
// therefore gets VOXTREL_DATA_DIR pointing at its own fresh directory.
class SherpaEngineTest : public ::testing::Test {
protected:
    voxtrel::testing::TempDir data;
    voxtrel::testing::ScopedEnv env{"VOXTREL_DATA_DIR", data.str().c_str()};
    // Unloading on both sides means every test starts with nothing resident, which NothingResident
    // relies on. It also means a model left over after a failed assertion does not reach the next
    // test.
    void SetUp() override { unload_model(); }
    void TearDown() override { unload_model(); }

    // Makes `id` resident with the recognizer built from its folder in the models folder.
    void make_resident(std::string_view id, const fs::path& source, std::string_view language) {
        // The ASSERTs in this void helper return only from the helper, not from the test, so
        // callers go on after a failed setup.
        const auto* entry = model_manager::find_speech_model(id);
        ASSERT_NE(entry, nullptr);
        const fs::path folder = model_manager::model_path(entry->filename);
        fs::create_directories(folder.parent_path());
        // overwrite_existing lets a test call make_resident twice with the same model, as
        // PoisonedLockDropsTheResidentModel does.
        fs::copy(source, folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        auto config = recognizer_config_for(entry->engine, folder, language);
        ASSERT_TRUE(config.ok()) << config.error();
        // The recognizer is created through whichever backend is installed; under UseStandIn it is
        // counted in stand_in().live.
        auto recognizer = create_recognizer(*config);
        ASSERT_TRUE(recognizer.ok()) << recognizer.error();
        *lock_active_model() = ActiveSherpaModel{std::string(id), std::string(language), entry->engine, *recognizer};
    }
};

// 32000 samples are two seconds at the 16000 Hz the configs ask for. The log line reports only a
// character count, not the transcript.
TEST_F(SherpaEngineTest, TransducerHearsSpeechAndNotSilence) {
    make_resident("stt-parakeet", voxtrel::testing::transducer_test_model(), "en");
    LogCapture log;
    auto speech = transcribe(voxtrel::testing::speech_like(32000), "en", {});
    ASSERT_TRUE(speech.ok()) << speech.error();
    EXPECT_EQ(*speech, voxtrel::testing::kTransducerTestText);
    EXPECT_TRUE(log.contains("sherpa_engine: stt-parakeet transcript 13 chars"));

    // The same audio with the term "Voxtrel" shows casing being applied after decoding. Switching
    // to "fr" does not rebuild a transducer.
    auto cased = transcribe(voxtrel::testing::speech_like(32000), "fr", {"Voxtrel"});
    EXPECT_EQ(*cased, "hello Voxtrel");  // a language change rebuilds Canary models only

    // Two seconds of zero samples must decode to empty text, not to an error.
    auto silence = transcribe(std::vector<int16_t>(32000, 0), "en", {});
    ASSERT_TRUE(silence.ok()) << silence.error();
    EXPECT_EQ(*silence, "");
    EXPECT_TRUE(transcribe({}, "en", {}).ok());  // decoded all the same; the library decides the text
}

// Same speech and silence checks for Moonshine, with the vocabulary casing applied on the first
// call.
TEST_F(SherpaEngineTest, MoonshineHearsSpeechAndNotSilence) {
    make_resident("stt-moonshine", voxtrel::testing::moonshine_test_model(), "en");
    auto speech = transcribe(voxtrel::testing::speech_like(32000), "en", {"Voxtrel"});
    ASSERT_TRUE(speech.ok()) << speech.error();
    EXPECT_EQ(*speech, "hello Voxtrel");
    auto silence = transcribe(std::vector<int16_t>(32000, 0), "en", {});
    ASSERT_TRUE(silence.ok()) << silence.error();
    EXPECT_EQ(*silence, "");
}

// With nothing resident, transcribe refuses, and unload_model still logs even though there is
// nothing to drop.
TEST_F(SherpaEngineTest, NothingResident) {
    EXPECT_EQ(transcribe(voxtrel::testing::speech_like(1600), "en", {}).error(), "No Sherpa model loaded");
    LogCapture log;
    unload_model();
    EXPECT_TRUE(log.contains("sherpa_engine: unloaded model"));
}

// After poison(), the next lock clears the resident model, logs the recovery and destroys the
// recognizer through the backend. Later locks behave normally, so a model can be made resident
// again.
TEST_F(SherpaEngineTest, PoisonedLockDropsTheResidentModel) {
    testing::UseStandIn stand_in;
    make_resident("stt-moonshine", voxtrel::testing::moonshine_test_model(), "en");
    lock_active_model().poison();
    LogCapture log;
    EXPECT_FALSE(lock_active_model()->has_value());
    EXPECT_TRUE(log.contains("sherpa_engine: ACTIVE_MODEL mutex was poisoned; recovering"));
    EXPECT_EQ(testing::stand_in().live, 0);  // its recognizer was destroyed
    make_resident("stt-moonshine", voxtrel::testing::moonshine_test_model(), "en");
    EXPECT_TRUE(lock_active_model()->has_value());  // the mark is gone
}

TEST_F(SherpaEngineTest, StandInResultsAreTrimmedCasedOrMissing) {
    testing::UseStandIn stand_in;
    make_resident("stt-moonshine", voxtrel::testing::moonshine_test_model(), "en");
    const auto& seen = testing::stand_in().created.back();
    EXPECT_EQ(seen.moonshine_encoder,
              model_manager::model_path("sherpa-onnx-moonshine-tiny-en-int8/encode.int8.onnx").string());
    EXPECT_EQ(seen.moonshine_merged, "");
    // decoded_samples equal to 4 shows that one float reaches the backend for each int16 sample,
    // with no resampling.
    EXPECT_EQ(*transcribe(std::vector<int16_t>(4, 16384), "en", {"Stand-In"}), "Stand-In text");
    EXPECT_EQ(testing::stand_in().decoded_samples, 4u);
    // A missing result, text that is not JSON, and JSON without a "text" field all give the same
    // error.
    for (std::optional<std::string> result : {std::optional<std::string>(), std::optional<std::string>("not json"),
                                              std::optional<std::string>(R"({"lang": "en"})")}) {
        testing::stand_in().result = result;
        EXPECT_EQ(transcribe(std::vector<int16_t>(4, 0), "en", {}).error(), "Sherpa recognizer returned no result");
    }
}

// A language change on Canary rebuilds the recognizer once. The second "es" call reuses it, and
// live staying at 1 shows the "en" one was destroyed.
TEST_F(SherpaEngineTest, CanaryIsRebuiltForANewLanguageOnce) {
    testing::UseStandIn stand_in;
    make_resident("stt-canary", voxtrel::testing::canary_stand_in(), "en");
    LogCapture log;
    EXPECT_TRUE(transcribe(std::vector<int16_t>(160, 0), "es", {}).ok());
    EXPECT_TRUE(transcribe(std::vector<int16_t>(160, 0), "es", {}).ok());
    EXPECT_EQ(log.count("sherpa_engine: rebuilt stt-canary for language es"), 1u);
    EXPECT_EQ(testing::stand_in().created.back().canary_src, "es");
    EXPECT_EQ(testing::stand_in().created.back().canary_tgt, "es");
    EXPECT_EQ(testing::stand_in().live, 1);  // the one built for "en" is gone

    // "en-US" gives the code "en" but is another language text: rebuilt as well.
    EXPECT_TRUE(transcribe(std::vector<int16_t>(160, 0), "en-US", {}).ok());
    // The stored language is the text as given, "en-US", not its code; that is why a different
    // spelling of the same code still rebuilds.
    EXPECT_EQ((*lock_active_model())->language, "en-US");

    // Failures before the old recognizer goes keep it, with its language.
    EXPECT_EQ(transcribe(std::vector<int16_t>(160, 0), "pt", {}).error(), kCanaryMessage);
    EXPECT_EQ((*lock_active_model())->language, "en-US");
    // Hiding the decoder makes the rebuild stop at the file check, before anything is created, so
    // the "en-US" recognizer stays resident. The file is moved back so the next step can reach
    // creation.
    const fs::path folder = model_manager::model_path("sherpa-onnx-nemo-canary-180m-flash-en-es-de-fr-int8");
    fs::rename(folder / "decoder.int8.onnx", folder / "moved.onnx");
    EXPECT_EQ(transcribe(std::vector<int16_t>(160, 0), "fr", {}).error(),
              "Missing Sherpa model file: " + (folder / "decoder.int8.onnx").string());
    EXPECT_EQ((*lock_active_model())->language, "en-US");
    fs::rename(folder / "moved.onnx", folder / "decoder.int8.onnx");

    // A failed creation leaves nothing.
    testing::stand_in().refuse = true;
    // With refuse set, creation returns null after the old recognizer has already been destroyed,
    // so nothing is resident and live drops to 0.
    EXPECT_EQ(transcribe(std::vector<int16_t>(160, 0), "fr", {}).error(), "Failed to create Sherpa recognizer");
    EXPECT_FALSE(lock_active_model()->has_value());
    EXPECT_EQ(testing::stand_in().live, 0);
}

}  // namespace
}  // namespace voxtrel::sherpa_engine
