// What the app sends the runtime, byte for byte: the WAV file, its base64 in the request body,
// the prompts, the backend choice; and which answers count as a refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gemma_engine/gemma_engine.h"
#include "test_support/temp_dir.h"

namespace voxtrel::gemma_engine {
namespace {

using voxtrel::testing::ScopedEnv;

// Reads four bytes at `at` as a little-endian 32-bit value. The top byte is widened to uint32_t
// before its shift by 24, because a uint8_t promotes to int, where a byte of 0x80 or more shifted
// that far would not fit.
uint32_t u32_at(const std::string& b, size_t at) {
    return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 | static_cast<uint8_t>(b[at + 2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}

// Each sample is written low byte first, so -2 becomes fe ff and 0x1234 becomes 34 12, and the
// data chunk holds 6 bytes; the RIFF size field before "WAVE" is then 6 + 36 = 42.
TEST(WavBytes, HeaderAndSamplesLittleEndian) {
    const std::vector<int16_t> samples = {1, -2, 0x1234};
    auto wav = wav_bytes(samples);
    ASSERT_TRUE(wav.ok());
    const std::string expected = std::string("RIFF") + std::string("\x2a\0\0\0", 4) + "WAVEfmt " +
                                 std::string("\x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\x00\x7d\0\0\x02\0\x10\0", 20) +
                                 "data" + std::string("\x06\0\0\0", 4) + std::string("\x01\x00\xfe\xff\x34\x12", 6);
    EXPECT_EQ(*wav, expected);

    // An empty recording still gets the full 44-byte header: the RIFF size at offset 4 is 36 and
    // the data size at offset 40 is 0.
    auto empty = wav_bytes({});
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->size(), 44u);
    EXPECT_EQ(u32_at(*empty, 4), 36u);
    EXPECT_EQ(u32_at(*empty, 40), 0u);
}

// The RIFF size field is 2 × samples + 36 in 32 bits: 2,147,483,629 samples is the last count
// that fits. Checked on the count alone, so no 4 GiB buffer is needed.
TEST(WavBytes, LongestRecordingThatFits) {
    EXPECT_TRUE(check_wav_length(MAX_WAV_SAMPLES).ok());
    // Worked: 2 × 2,147,483,629 + 36 = 4,294,967,294, one below the largest 32-bit value, and one
    // more sample would add 2 and pass it.
    EXPECT_EQ(2ull * MAX_WAV_SAMPLES + 36, 0xffffffffull - 1);
    // Both the first count over the limit and 2^31 are refused, with the same message.
    for (size_t too_long : {MAX_WAV_SAMPLES + 1, size_t{1} << 31}) {
        auto refused = check_wav_length(too_long);
        ASSERT_FALSE(refused.ok()) << too_long;
        EXPECT_EQ(refused.error(), "Gemma audio is too long to encode as WAV");
    }
}

// The expected body has its keys in sorted order, the model and backend joined by a comma in
// "model", streaming off and temperature 0; with no terms the prompt has no spellings sentence.
TEST(RequestBody, ByteForByte) {
    // "abcd" in base64 is "YWJjZA==".
    EXPECT_EQ(
        request_body("stt-gemma-4-12b", "gpu", "abcd", transcription_prompt({})),
        R"({"messages":[{"content":[{"text":"Transcribe the attached audio exactly. Return only the transcript text.","type":"text"},{"input_audio":{"data":"YWJjZA==","format":"wav"},"type":"input_audio"}],"role":"user"}],"model":"stt-gemma-4-12b,gpu","stream":false,"temperature":0})");
    // Terms are joined as given; quotes are escaped and invalid UTF-8 becomes U+FFFD.
    EXPECT_EQ(request_body("stt-gemma-4-e2b", "cpu", "abc", transcription_prompt({"Voxtrel", "O\"Neil", "caf\xff"})),
              "{\"messages\":[{\"content\":[{\"text\":\"Transcribe the attached audio exactly. Return only the "
              "transcript text. Use these spellings when they match the audio: Voxtrel, O\\\"Neil, caf\xEF\xBF\xBD.\","
              "\"type\":\"text\"},{\"input_audio\":{\"data\":\"YWJj\",\"format\":\"wav\"},\"type\":\"input_audio\"}],"
              "\"role\":\"user\"}],\"model\":\"stt-gemma-4-e2b,cpu\",\"stream\":false,\"temperature\":0}");
}

TEST(RequestBody, Base64PaddingAndTheWarmUpSize) {
    // Builds a whole request around the given bytes, parses it back and pulls out the base64 audio
    // field, which is the second content part of the first message.
    auto data_of = [](const std::string& wav) {
        return nlohmann::json::parse(
                   request_body("m", "cpu", wav, WARM_UP_PROMPT))["messages"][0]["content"][1]["input_audio"]["data"]
            .get<std::string>();
    };
    EXPECT_EQ(data_of(""), "");
    // One input byte gives two pad characters and two bytes give one. The zero byte in the
    // three-byte case is kept by passing the length explicitly, and 0xff 0xfe encode to "//", so
    // the alphabet with "/" is the one used.
    EXPECT_EQ(data_of("a"), "YQ==");
    EXPECT_EQ(data_of("ab"), "YWI=");
    EXPECT_EQ(data_of(std::string("\xff\xfe\x00", 3)), "//4A");

    const std::vector<int16_t> silence(1600, 0);
    auto warm_up = wav_bytes(silence);
    ASSERT_TRUE(warm_up.ok());
    // 1600 silent samples give 44 + 2 × 1600 = 3244 bytes, and base64 writes four characters per
    // started group of three: 1082 groups × 4 = 4328.
    EXPECT_EQ(warm_up->size(), 3244u);
    EXPECT_EQ(data_of(*warm_up).size(), 4328u);
}

TEST(BackendFor, VariableExactlyElseTheFileName) {
    struct Case {
        const char* variable;
        const char* file;
        const char* backend;
    };
    // Only the exact strings "gpu" and "cpu" in the variable decide. Any other value, including
    // other case or spaces, falls back to the file name: the 12B name gives gpu, while a lowercase
    // "12b", an empty name or a name that is not UTF-8 gives cpu.
    const Case cases[] = {
        {nullptr, "/m/gemma-4-12B-it.litertlm", "gpu"},
        {nullptr, "/m/gemma-4-E2B-it.litertlm", "cpu"},
        {nullptr, "/m/gemma-4-12b-it.litertlm", "cpu"},  // the rule is case-sensitive
        {nullptr, "/m/", "cpu"},                         // no file name
        {nullptr, "/m/12B\xff", "cpu"},                  // not UTF-8
        {"gpu", "/m/gemma-4-E2B-it.litertlm", "gpu"},
        {"cpu", "/m/gemma-4-12B-it.litertlm", "cpu"},
        {"GPU", "/m/gemma-4-E2B-it.litertlm", "cpu"},
        {" gpu", "/m/gemma-4-E2B-it.litertlm", "cpu"},
        {"cpu ", "/m/gemma-4-12B-it.litertlm", "gpu"},
    };
    for (const auto& c : cases) {
        // Labels the row by variable and file so a failure names the case.
        SCOPED_TRACE(std::string(c.variable ? c.variable : "(unset)") + " " + c.file);
        ScopedEnv variable("VOXTREL_LITERT_BACKEND", c.variable);
        EXPECT_EQ(backend_for(c.file), c.backend);
    }
}

TEST(Refusal, SorryOrAudioWithTheirCompanions) {
    struct Case {
        const char* answer;
        bool refused;
    };
    // Matching ignores case, as these rows show. "sorry" counts only with a companion phrase about
    // the audio, a file or a transcript being absent or asked for, and "audio" needs one such as
    // missing, cannot access or not provided.
    const Case cases[] = {
        {"I'm SORRY, there is No Audio here.", true},
        {"Sorry, you haven't provided the audio.", true},
        {"sorry, please upload a file", true},
        {"Sorry - can you provide the transcript?", true},
        {"The AUDIO file is missing.", true},
        {"I cannot access the audio.", true},
        {"audio not provided", true},
        {"Sorry I'm late, the meeting ran long.", false},  // sorry without a companion phrase
        {"Nothing is missing from the list.", false},      // missing without audio
        {"Hello from Gemma.", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_refusal(c.answer), c.refused) << c.answer;
}

}  // namespace
}  // namespace voxtrel::gemma_engine
