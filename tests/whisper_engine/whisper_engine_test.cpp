// The whisper engine on a generated model: loading and its same-name rule, transcription and
// its parameters, and the failures of damaged input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include "ggml.h"
#include "support/log.h"
#include "test_support/run_in_child.h"
#include "test_support/speech_models.h"
#include "test_support/temp_dir.h"
#include "whisper_engine/whisper_engine.h"
#include "whisper_engine/whisper_params.h"

namespace voxtrel::whisper_engine {
namespace {

namespace fs = std::filesystem;
using support::log_bool;
using voxtrel::testing::LogCapture;

using voxtrel::testing::contains;

class WhisperEngineTest : public ::testing::Test {
protected:
    voxtrel::testing::TempDir dir;
    void SetUp() override { unload_model(); }
    void TearDown() override { unload_model(); }

    // Copies the generated model under `name`, creating any subfolders and overwriting an earlier
    // copy; the name matters because get_whisper_model_name reports the file name alone.
    fs::path copy_model(const std::string& name) {
        fs::path to = dir.path() / name;
        fs::create_directories(to.parent_path());
        fs::copy_file(voxtrel::testing::whisper_test_model(), to, fs::copy_options::overwrite_existing);
        return to;
    }
    // Writes arbitrary bytes under `name`. Each call replaces the file, so the damage loops reuse
    // one path for every case.
    fs::path write(const std::string& name, const std::string& bytes) {
        fs::path to = dir.path() / name;
        std::ofstream(to, std::ios::binary) << bytes;
        return to;
    }
    std::vector<float> speech() { return voxtrel::testing::to_floats(voxtrel::testing::speech_like(32000)); }
};

// The generated model says one scripted text whatever the language or glossary, so "en", "" and
// "fr" with two glossary words must all give kWhisperTestText.
TEST_F(WhisperEngineTest, ScriptedModelSaysItsText) {
    const fs::path model = copy_model("ggml-tiny.bin");
    LogCapture log;
    ASSERT_TRUE(load_model(model).ok());
    EXPECT_TRUE(is_loaded());
    EXPECT_EQ(get_whisper_model_name(), "ggml-tiny.bin");
    for (std::string language : {"en", "", "fr"}) {
        auto text = transcribe(speech(), language, {"Alpha", "Beta"});
        ASSERT_TRUE(text.ok()) << text.error();
        EXPECT_EQ(*text, voxtrel::testing::kWhisperTestText) << language;
    }
    const std::string lines = log.text();
    EXPECT_TRUE(contains(lines, "whisper: loading model from \"" + model.string() + "\""));
    EXPECT_TRUE(contains(lines, "whisper: model loaded: ggml-tiny.bin"));
    // The log counts segments and characters; one segment of the scripted text gives
    // strlen(kWhisperTestText) chars.
    EXPECT_TRUE(contains(lines, "whisper: transcribed 1 segments, " +
                                    std::to_string(std::strlen(voxtrel::testing::kWhisperTestText)) + " chars"));
}

// Loading is decided by file name alone: a second path ending in the same name is taken as the
// resident model.
TEST_F(WhisperEngineTest, SameFileNameElsewhereCountsAsLoaded) {
    ASSERT_TRUE(load_model(copy_model("a/ggml-tiny.bin")).ok());
    LogCapture log;
    // The second file is not even a model: only the name is compared.
    fs::create_directories(dir.path() / "b");
    // A file of plain text under b/ is accepted because it is never read; the transcription below
    // still runs on the model from a/.
    ASSERT_TRUE(load_model(write("b/ggml-tiny.bin", "not a model")).ok());
    EXPECT_TRUE(log.contains("whisper: model already loaded: ggml-tiny.bin"));
    EXPECT_TRUE(transcribe(speech(), "en", {}).ok());
}

// A load of a different name drops the resident model before it tries the new file, so a failed
// load leaves none loaded and transcription reports it.
TEST_F(WhisperEngineTest, FailedLoadOfAnotherFileLeavesNothingResident) {
    ASSERT_TRUE(load_model(copy_model("ggml-tiny.bin")).ok());
    auto loaded = load_model(write("ggml-base.bin", "not a model"));
    EXPECT_EQ(loaded.error(), "Failed to load whisper model: the file is not a ggml whisper model (bad magic)");
    EXPECT_FALSE(is_loaded());
    EXPECT_EQ(transcribe(speech(), "en", {}).error(), "No whisper model loaded");
}

// Paths refused before whisper.cpp sees them (missing, with a NUL, or not valid UTF-8) leave the
// resident ggml-tiny.bin in place, checked at the end.
TEST_F(WhisperEngineTest, PathsThatNeverReachTheLibraryKeepTheResidentModel) {
    ASSERT_TRUE(load_model(copy_model("ggml-tiny.bin")).ok());
    const fs::path missing = dir.path() / "missing.bin";
    EXPECT_EQ(load_model(missing).error(), "Model file not found: \"" + missing.string() + "\"");

    // With a NUL the system would see the existing prefix; the whole name does not exist.
    std::string with_nul = dir.path().string() + "/ggml-tiny.bin";
    // The NUL and the trailing "x" stay part of the path, and the error shows the NUL escaped as
    // \0, so the message names the whole path rather than the existing prefix.
    with_nul.push_back('\0');
    with_nul += "x";
    EXPECT_EQ(load_model(fs::path(with_nul)).error(),
              "Model file not found: \"" + dir.path().string() + "/ggml-tiny.bin\\0x\"");

    // Byte 0xE8 followed by 'l' is not valid UTF-8, so the load is refused for its encoding. The
    // log line still prints the path, with the byte escaped as \xE8.
    const fs::path latin1 = copy_model("mod\xE8le.bin");
    EXPECT_EQ(load_model(latin1).error(), "Invalid path encoding");
    LogCapture log;
    (void)load_model(latin1);
    EXPECT_TRUE(log.contains("whisper: loading model from \"" + dir.path().string() + "/mod\\xE8le.bin\""));

    EXPECT_EQ(get_whisper_model_name(), "ggml-tiny.bin");
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads a native-endian 32-bit value at byte `at` through memcpy, so the offset needs no
// alignment; the caller keeps at + 4 within the string.
int32_t get_i32(const std::string& bytes, size_t at) {
    int32_t v = 0;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

// Truncates `value` through uint32_t, so callers can pass 0xFFFFFFFF (stored as all ones, read
// back as -1) as well as negatives like -1.
void put_i32(std::string& bytes, size_t at, int64_t value) {
    const auto v = static_cast<int32_t>(static_cast<uint32_t>(value));
    std::memcpy(bytes.data() + at, &v, sizeof v);
}

// Offsets in the generated file: 11 hyper-parameters after the magic, the 80 x 201 mel
// filters, the vocabulary, then the tensors (n_dims, name length, type, dimensions, name, data).
constexpr size_t kAudioState = 12, kTextLayer = 36, kFtype = 44, kMel = 48, kFft = 52;
// The filters take 80 * 201 * 4 = 64320 bytes of f32 from offset 56 (after n_mel at 48 and n_fft
// at 52), so the word count sits at 64376 and the first word's length at 64380.
constexpr size_t kWords = 56 + 80 * 201 * 4, kFirstWord = kWords + 4;

// Skips the vocabulary, where each word is a 4-byte length and that many bytes: a 5-byte word
// moves `at` on by 9. The result is the offset of tensor 0's n_dims.
size_t first_tensor(const std::string& bytes) {
    size_t at = kFirstWord;
    for (int32_t i = 0, n = get_i32(bytes, kWords); i < n; ++i) at += 4 + static_cast<size_t>(get_i32(bytes, at));
    return at;
}

// Each damage the library cannot survive (a write past its buffers, an abort, a load without
// end) is refused before it reads the file, naming what is wrong; the intact file still works.
TEST_F(WhisperEngineTest, DamagedFilesAreRefusedWithWhatIsWrong) {
    const std::string intact = read_bytes(voxtrel::testing::whisper_test_model());
    const size_t tensor = first_tensor(intact);
    // The expected messages below quote 64 as the state size and row length, so the generated
    // model must keep it.
    ASSERT_EQ(get_i32(intact, kAudioState), 64);
    ASSERT_EQ(get_i32(intact, tensor), 2);  // encoder.positional_embedding: 64 x 1500, f32
    // Tensor 0's data begins after its 12 bytes of n_dims, name length and type, its two 4-byte
    // dimensions, and its name.
    const size_t data = tensor + 12 + 8 + static_cast<size_t>(get_i32(intact, tensor + 4));
    const std::string first = "tensor 0 (encoder.positional_embedding)";
    // Each case starts from an intact copy with one 32-bit field changed, so it holds exactly one
    // damage.
    auto set = [&](size_t at, int64_t value) {
        std::string b = intact;
        put_i32(b, at, value);
        return b;
    };
    // A prefix of the intact file, for cases that end the file at a chosen offset.
    auto cut = [&](size_t keep) { return intact.substr(0, keep); };
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"bad magic", "not a model", "the file is not a ggml whisper model (bad magic)"},
        {"huge n_vocab", set(4, 0x7FFFFFFF), "n_vocab is 2147483647, not between 51864 and 51866"},
        {"n_audio_state 0", set(kAudioState, 0), "n_audio_state is 0, not between 1 and 4096"},
        {"n_text_state apart", set(28, 128), "n_text_state 128 differs from n_audio_state 64"},
        {"heads that do not divide", set(16, 3), "the state size 64 does not split evenly into its attention heads"},
        {"ftype without a type", set(kFtype, 5), "ftype 5 is no known weight type"},
        {"n_mel 0", set(kMel, 0), "the mel filters are 0 x 201, not 80 x 201"},
        {"n_fft 0", set(kFft, 0), "the mel filters are 80 x 0, not 80 x 201"},
        {"huge word count", set(kWords, 0x7FFFFFFF),
         "the vocabulary holds 2147483647 words, outside 0 to n_vocab 51865"},
        {"huge word length", set(kFirstWord, 0xFFFFFFFF),
         "word 0 of the vocabulary is 4294967295 bytes long, more than 1024"},
        {"n_dims 40", set(tensor, 40), "tensor 0 has 40 dimensions, not 1 to 4"},
        {"n_dims 0", set(tensor, 0), "tensor 0 has 0 dimensions, not 1 to 4"},
        {"empty name", set(tensor + 4, 0), "tensor 0 has a name of 0 bytes, not 1 to 256"},
        {"ttype out of range", set(tensor + 8, 1000), first + " has the unknown type 1000"},
        {"negative ttype", set(tensor + 8, -1), first + " has the unknown type -1"},
        {"removed ttype", set(tensor + 8, 4), first + " has the unknown type 4"},
        {"dimension 0", set(tensor + 12, 0), first + " has a dimension of 0"},
        {"dimensions past 32 bits", set(tensor + 12, 0x7FFFFFFF), first + " has more than 2147483647 values"},
        {"data past the end", set(tensor + 16, 1500 * 1000), first + " has data past the end of the file"},
        // The library would allocate the second layer from the header alone.
        {"a decoder layer more in the header", set(kTextLayer, 2),
         "the tensors hold 3588608 values where the hyper-parameters need 3655232"},
        {"cut in the magic", cut(2), "the file is not a ggml whisper model (bad magic)"},
        {"cut in the hyper-parameters", cut(30), "the file ends inside its hyper-parameters"},
        {"cut in the mel filters", cut(64), "the mel filters run past the end of the file"},
        {"cut before the vocabulary", cut(kWords), "the file ends before its vocabulary"},
        {"cut in a word", cut(kFirstWord + 4), "word 0 of the vocabulary runs past the end of the file"},
        {"cut in a word's length", cut(kFirstWord + 6), "the file ends inside word 1 of the vocabulary"},
        {"cut after the vocabulary", cut(tensor), "the file holds no tensors"},
        {"cut in a tensor header", cut(tensor + 14), "the file ends inside the header of tensor 0"},
        {"cut in the weights", cut(data + 1000), first + " has data past the end of the file"},
        {"one byte short", cut(intact.size() - 1),
         "tensor 49 (decoder.blocks.0.cross_attn.out.bias) has data past the end of the file"},
        {"a byte more", intact + "x", "the file ends inside the header of tensor 50"},
    };
    // The expected answer for every case is the refusal text, true for a logged refusal, and false
    // for a resident model.
    for (auto& c : cases) {
        const fs::path file = write("ggml-damaged.bin", c.bytes);
        // In a child: a damage that got through would end the process or never finish.
        auto outcome = voxtrel::testing::run_in_child([&] {
            ::alarm(120);
            // The capture lives inside the child, so it sees only this case's log lines.
            LogCapture log;
            auto loaded = load_model(file);
            // The three parts are joined with '|' so one string comparison in the parent checks
            // the error, the refusal log line and the resident state together.
            return (loaded ? std::string("loaded") : loaded.error()) + "|" +
                   log_bool(log.contains("whisper: model file refused: ")) + "|" + log_bool(is_loaded());
        });
        // A damage that reached the library would show here as a signal, including the alarm's
        // after 120 s, instead of a normal exit.
        EXPECT_TRUE(outcome.exited_normally) << c.name << ": wait status " << outcome.status;
        EXPECT_EQ(outcome.answer, "Failed to load whisper model: " + c.error + "|true|false") << c.name;
    }

    // The loads above ran in children, so this checks in the parent that the intact model still
    // loads and says its text.
    ASSERT_TRUE(load_model(copy_model("ggml-tiny.bin")).ok());
    auto text = transcribe(speech(), "en", {});
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, voxtrel::testing::kWhisperTestText);
}

// The generated model as a converter would write it for `ftype`: every matrix it stores as f16
// (the 2-D weights; the convolution kernels are 3-D) re-encoded as `matrices`, and with
// `kernels` set, every other f16 tensor as that type too.
std::string converted(const std::string& intact, int32_t ftype, ggml_type matrices,
                      std::optional<ggml_type> kernels = std::nullopt) {
    // The header, filters and vocabulary are copied unchanged except for ftype at offset 44; the
    // loop then rewrites the tensors one by one.
    std::string out = intact.substr(0, first_tensor(intact));
    put_i32(out, kFtype, ftype);
    for (size_t at = out.size(); at < intact.size();) {
        const int32_t n_dims = get_i32(intact, at), name_length = get_i32(intact, at + 4);
        int32_t type = get_i32(intact, at + 8);
        int64_t values = 1;
        for (int i = 0; i < n_dims; ++i) values *= get_i32(intact, at + 12 + 4 * static_cast<size_t>(i));
        const size_t header = 12 + 4 * static_cast<size_t>(n_dims) + static_cast<size_t>(name_length);
        // The byte count assumes the generated file stores each tensor as f16 (2 bytes a value) or
        // f32 (4 bytes).
        const size_t bytes = static_cast<size_t>(values) * (type == GGML_TYPE_F16 ? 2 : 4);
        std::string head = intact.substr(at, header), data = intact.substr(at + header, bytes);
        at += header + bytes;
        // 2-D f16 tensors become `matrices`, other f16 tensors become `kernels` when it is set,
        // and f32 tensors are kept as they are.
        const std::optional<ggml_type> to = type != GGML_TYPE_F16 ? std::nullopt : n_dims == 2 ? matrices : kernels;
        if (to && *to != GGML_TYPE_F16) {
            std::vector<float> floats(static_cast<size_t>(values));
            ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(data.data()), floats.data(), values);
            // `at` has already moved past this tensor, so at - bytes - header + 12 is its first
            // dimension, the row length. For q8_0, which packs 32 values into 34 bytes, a row of
            // 64 takes 68 bytes.
            const int64_t row = get_i32(intact, at - bytes - header + 12), rows = values / row;
            data.assign(ggml_row_size(*to, row) * static_cast<size_t>(rows), '\0');
            // For f32 the row size is values * 4 bytes, so a plain copy of the decoded floats
            // fills the data exactly.
            if (*to == GGML_TYPE_F32) std::memcpy(data.data(), floats.data(), data.size());
            else ggml_quantize_chunk(*to, floats.data(), data.data(), 0, rows, row, nullptr);
            // The type field sits 8 bytes into the tensor header, after n_dims and the name
            // length.
            put_i32(head, 8, *to);
        }
        out += head + data;
    }
    return out;
}

// whisper.cpp builds the weight matrices in the type its mapping gives the header's ftype and
// reads the stored bytes as that type. A type whose blocks do not fit the rows makes it abort
// while it builds the model; a stored type of the same size but another kind (f16 under bf16)
// loads as other numbers. Both are refused, naming what is wrong; what converters really write
// loads and says its text.
TEST_F(WhisperEngineTest, TheFtypeDecidesTheTypeTheWeightsMustBeStoredIn) {
    const std::string intact = read_bytes(voxtrel::testing::whisper_test_model());
    // Tensor 7 is the first 2-D f16 weight in the generated file, so it is the one a mismatched
    // ftype is reported against.
    const std::string matrix = "tensor 7 (encoder.blocks.0.mlp.0.weight) is stored as f16, but ftype ";
    auto with_ftype = [&](int32_t ftype) {
        std::string b = intact;
        put_i32(b, kFtype, ftype);
        return b;
    };
    // Message for ftypes whose types use blocks larger than the 64-value rows: 256 values for the
    // K and most iq types, 128 for q1_0.
    auto rows = [](int32_t ftype, const char* type, int block) {
        return "ftype " + std::to_string(ftype) + " makes the weights " + type + ", whose blocks of " +
               std::to_string(block) + " values do not fit rows of 64";
    };
    // A converter that skipped the last matrix: the q8_0 file up to its header (the dimensions
    // and the name end it), the f16 file from there.
    const std::string q8_0 = converted(intact, 7, GGML_TYPE_Q8_0);
    // The 20 bytes before a tensor's name are its n_dims, name length, type and two dimensions.
    // Cutting 20 bytes before the name therefore splits both files at the start of that tensor's
    // header.
    const std::string last_matrix = "decoder.blocks.0.cross_attn.out.weight";
    const std::string one_matrix_left =
        q8_0.substr(0, q8_0.rfind(last_matrix) - 20) + intact.substr(intact.rfind(last_matrix) - 20);
    struct Case {
        const char* name;
        std::string bytes;
        std::string error;  // empty: loads and says the scripted text
    } cases[] = {
        {"f16", intact, ""},
        {"q8_0 as a converter writes it", q8_0, ""},
        {"bf16 as a converter writes it", converted(intact, 24, GGML_TYPE_BF16), ""},
        {"f16 data under bf16", with_ftype(24), matrix + "24 has the library read it as bf16"},
        {"f16 data under q8_0", with_ftype(7), matrix + "7 has the library read it as q8_0"},
        {"f16 data under iq4_nl", with_ftype(19), matrix + "19 has the library read it as iq4_nl"},
        {"q4_0 data under iq4_nl", converted(intact, 19, GGML_TYPE_Q4_0),
         "tensor 7 (encoder.blocks.0.mlp.0.weight) is stored as q4_0, but ftype 19 has the library read it as "
         "iq4_nl"},
        {"one matrix left in f16", one_matrix_left,
         "tensor 48 (decoder.blocks.0.cross_attn.out.weight) is stored as f16, but ftype 7 has the library read it "
         "as q8_0"},
        {"f32 as a converter writes it", converted(intact, 0, GGML_TYPE_F32, GGML_TYPE_F32),
         "ftype 0 makes the convolution kernels f32, and the library convolves only with f16 kernels"},
        {"q2_K", with_ftype(10), rows(10, "q2_K", 256)},
        {"q3_K", with_ftype(11), rows(11, "q3_K", 256)},
        {"q4_K", with_ftype(12), rows(12, "q4_K", 256)},
        {"q5_K", with_ftype(13), rows(13, "q5_K", 256)},
        {"q6_K", with_ftype(14), rows(14, "q6_K", 256)},
        {"iq2_xxs", with_ftype(15), rows(15, "iq2_xxs", 256)},
        {"iq2_xs", with_ftype(16), rows(16, "iq2_xs", 256)},
        {"iq3_xxs, one bit away from f16", with_ftype(17), rows(17, "iq3_xxs", 256)},
        {"iq1_s", with_ftype(18), rows(18, "iq1_s", 256)},
        {"iq3_s", with_ftype(20), rows(20, "iq3_s", 256)},
        {"iq2_s", with_ftype(21), rows(21, "iq2_s", 256)},
        {"iq4_xs", with_ftype(22), rows(22, "iq4_xs", 256)},
        {"iq1_m", with_ftype(23), rows(23, "iq1_m", 256)},
        {"q1_0", with_ftype(27), rows(27, "q1_0", 128)},
        {"iq3_xxs with quantisation version 1", with_ftype(1017), rows(1017, "iq3_xxs", 256)},
        {"iq3_xxs with quantisation version 2", with_ftype(2017), rows(2017, "iq3_xxs", 256)},
    };
    // Each case runs in a child with the alarm set, like the damage test. A good file answers
    // "says " and its transcript; a bad one answers its load error.
    for (auto& c : cases) {
        const fs::path file = write("ggml-converted.bin", c.bytes);
        auto outcome = voxtrel::testing::run_in_child([&] {
            ::alarm(120);
            auto loaded = load_model(file);
            if (!loaded) return loaded.error();
            auto text = transcribe(speech(), "en", {});
            return text ? "says " + *text : text.error();
        });
        EXPECT_TRUE(outcome.exited_normally) << c.name << ": wait status " << outcome.status;
        EXPECT_EQ(outcome.answer, c.error.empty() ? std::string("says ") + voxtrel::testing::kWhisperTestText
                                                  : "Failed to load whisper model: " + c.error)
            << c.name;
    }
}

// A model that produces no segments gives an empty transcript, not an error, and logs 0 segments
// and 0 chars.
TEST_F(WhisperEngineTest, NoSegmentsIsAnEmptyTranscript) {
    ASSERT_TRUE(load_model(voxtrel::testing::silent_whisper_test_model()).ok());
    LogCapture log;
    auto text = transcribe(speech(), "en", {});
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "");
    EXPECT_TRUE(log.contains("whisper: transcribed 0 segments, 0 chars"));
}

// These errors come from whisper.cpp's own input checks, prefixed by the engine; the model stays
// loaded, as the last line checks.
TEST_F(WhisperEngineTest, BadRequestsAreRefusedBeforeInference) {
    ASSERT_TRUE(load_model(copy_model("ggml-tiny.bin")).ok());
    EXPECT_EQ(transcribe({}, "en", {}).error(), "Whisper inference failed: Input sample buffer was empty.");
    EXPECT_EQ(transcribe(speech(), std::string("e\0n", 3), {}).error(),
              "Whisper inference failed: A null byte was detected in a user-provided string. Index: 1");
    // "Glossary: " is 10 bytes, "Al" 2 more.
    EXPECT_EQ(transcribe(speech(), "en", {std::string("Al\0pha", 6)}).error(),
              "Whisper inference failed: A null byte was detected in a user-provided string. Index: 12");
    EXPECT_TRUE(transcribe(speech(), "en", {}).ok());  // the model is still usable
}

// Unloading with nothing resident still writes its log line and leaves no name.
TEST_F(WhisperEngineTest, UnloadWithNothingResidentOnlyLogs) {
    LogCapture log;
    unload_model();
    EXPECT_TRUE(log.contains("whisper: unloading model"));
    EXPECT_FALSE(is_loaded());
    EXPECT_EQ(get_whisper_model_name(), std::nullopt);
}

TEST(WhisperParams, BuiltForLanguageAndVocabulary) {
    EXPECT_EQ(initial_prompt_for({}), "");
    EXPECT_EQ(initial_prompt_for({"Alpha", "Beta"}), "Glossary: Alpha, Beta.");
    // Words are joined with ", " exactly as given, so surrounding spaces and an empty word are
    // kept.
    EXPECT_EQ(initial_prompt_for({" spaced ", ""}), "Glossary:  spaced , .");

    const std::string empty, fr = "fr", prompt = initial_prompt_for({"Alpha", "Beta"});
    const whisper_full_params defaults = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    // An empty language keeps the library default "en", and an empty prompt becomes a null
    // initial_prompt instead of an empty string.
    const whisper_full_params none = transcription_params(empty, empty);
    EXPECT_STREQ(none.language, defaults.language);
    EXPECT_STREQ(none.language, "en");
    EXPECT_EQ(none.initial_prompt, nullptr);
    const whisper_full_params set = transcription_params(fr, prompt);
    EXPECT_STREQ(set.language, "fr");
    EXPECT_STREQ(set.initial_prompt, "Glossary: Alpha, Beta.");
    // Sampling, thread count, printing and suppression settings must be the same whether or not a
    // language and prompt are given.
    for (const auto& p : {none, set}) {
        EXPECT_EQ(p.strategy, WHISPER_SAMPLING_GREEDY);
        EXPECT_EQ(p.greedy.best_of, 1);
        EXPECT_EQ(p.n_threads, 4);
        EXPECT_FALSE(p.print_special);
        EXPECT_FALSE(p.print_progress);
        EXPECT_FALSE(p.print_realtime);
        EXPECT_FALSE(p.print_timestamps);
        EXPECT_TRUE(p.suppress_blank);
        EXPECT_TRUE(p.suppress_nst);
        EXPECT_EQ(p.no_timestamps, defaults.no_timestamps);  // timestamp decoding stays as the library has it
    }

    const whisper_context_params c = context_params();
    EXPECT_TRUE(c.use_gpu);
    EXPECT_FALSE(c.flash_attn);
    EXPECT_EQ(c.gpu_device, 0);
    EXPECT_FALSE(c.dtw_token_timestamps);
    // 134217728 bytes is 128 MiB.
    EXPECT_EQ(c.dtw_mem_size, 134217728u);
}

}  // namespace
}  // namespace voxtrel::whisper_engine
