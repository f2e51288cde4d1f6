// Damaged model folders handed to the real library, each in a child process: the library ends
// the process on some damage, the engine must answer an error instead.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>

#include "sherpa_engine/model_checks.h"
#include "sherpa_engine/sherpa_engine.h"
#include "test_support/run_in_child.h"
#include "test_support/speech_models.h"
#include "test_support/temp_dir.h"

namespace voxtrel::sherpa_engine {
namespace {

namespace fs = std::filesystem;

// The file is truncated first, so a shorter string leaves no old bytes after it.
void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Reads the whole file. For a path that cannot be opened, the iterator is at end at once and the
// result is "".
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the first half, rounded down; a 1001-byte file keeps 500 bytes.
void cut(const fs::path& path) {
    std::string bytes = read(path);
    write(path, bytes.substr(0, bytes.size() / 2));
}

// The reason logged for a refused folder, "" when none was.
std::string refusal(const std::string& log) {
    // The reason is the rest of the line after this prefix.
    const std::string mark = "sherpa_engine: model folder refused: ";
    const size_t at = log.find(mark);
    if (at == std::string::npos) return "";
    const size_t from = at + mark.size();
    // When no newline follows, find gives npos. The length is then huge, and substr takes the rest
    // of the log.
    return log.substr(from, log.find('\n', from) - from);
}

// Child: build the family's configuration for `folder` and create a recognizer. With `reason`,
// the refusal's logged reason follows the answer after a "|".
std::string create_in_child(const std::string& engine, const fs::path& folder, bool reason = false) {
    // The whole configuration and creation run in the child. If the library ends the process, that
    // shows up as exited_normally being false, and the test process survives.
    auto outcome = voxtrel::testing::run_in_child(
        [&] {
            auto config = recognizer_config_for(engine, folder, "en");
            // An error while building the configuration becomes the answer, with no "|" and no
            // reason.
            if (!config) return config.error();
            // The capture starts only now, so it holds just what create_recognizer logs.
            voxtrel::testing::LogCapture log;
            auto recognizer = create_recognizer(*config);
            std::string answer = recognizer ? std::string("created") : recognizer.error();
            // When no refusal was logged, the answer ends in a bare "|", as in "created|".
            return reason ? answer + "|" + refusal(log.text()) : answer;
        },
        true);
    // The status and stderr are printed so that a library crash can be told apart from a wrong
    // answer.
    EXPECT_TRUE(outcome.exited_normally) << "the child ended with status " << outcome.status << ":\n"
                                         << outcome.stderr_text;
    return outcome.answer;
}

// A named edit applied to a freshly copied model folder.
struct Damage {
    const char* name;
    std::function<void(const fs::path&)> apply;
};

// Every damage except "intact" has to produce the same generic error text. Where the refusal came
// from is checked in the later tests.
TEST(DamagedFolders, TransducerDamageIsRefusedWithoutEndingTheProcess) {
    // The "a line too many" case appends one more line, with id 3, to the copied tokens.txt.
    const Damage damages[] = {
        {"intact", [](const fs::path&) {}},
        {"no <blk>",
         [](const fs::path& d) { write(d / "tokens.txt", "\xE2\x96\x81hello 0\n\xE2\x96\x81voxtrel 1\n"); }},
        {"<blk> first with the lowest id",
         [](const fs::path& d) { write(d / "tokens.txt", "<blk> 0\n\xE2\x96\x81hello 1\n\xE2\x96\x81voxtrel 2\n"); }},
        {"a line too many",
         [](const fs::path& d) { write(d / "tokens.txt", read(d / "tokens.txt") + "\xE2\x96\x81more 3\n"); }},
        {"empty tokens", [](const fs::path& d) { write(d / "tokens.txt", ""); }},
        {"one-field last line",
         [](const fs::path& d) { write(d / "tokens.txt", "\xE2\x96\x81hello 0\n\xE2\x96\x81voxtrel 1\n<blk>\n"); }},
        {"three-field last line",
         [](const fs::path& d) { write(d / "tokens.txt", "\xE2\x96\x81hello 0\n\xE2\x96\x81voxtrel 1\n<blk> 2 x\n"); }},
        {"cut encoder", [](const fs::path& d) { cut(d / "encoder.int8.onnx"); }},
        {"cut decoder", [](const fs::path& d) { cut(d / "decoder.int8.onnx"); }},
        {"cut joiner", [](const fs::path& d) { cut(d / "joiner.int8.onnx"); }},
        {"text for an encoder", [](const fs::path& d) { write(d / "encoder.int8.onnx", "not onnx"); }},
    };
    for (const auto& damage : damages) {
        voxtrel::testing::TempDir dir;
        const fs::path folder = dir.path() / "model";
        // A fresh copy for each case keeps one damage from carrying into the next.
        fs::copy(voxtrel::testing::transducer_test_model(), folder, fs::copy_options::recursive);
        damage.apply(folder);
        // The expectation is chosen by comparing the case's name; only "intact" expects "created".
        const bool intact = std::string(damage.name) == "intact";
        EXPECT_EQ(create_in_child("sherpa_transducer", folder),
                  intact ? "created" : "Failed to create Sherpa recognizer")
            << damage.name;
    }
}

// The library takes <blk> for the blank by its id, which must be the highest (the vocabulary size
// the encoder names); the line it stands on does not matter.
TEST(DamagedFolders, TheTransducerBlankHoldsTheHighestId) {
    // The same two symbols are used in every case; only their ids and the position of <blk>
    // change.
    const std::string hello = "\xE2\x96\x81hello", voxtrel = "\xE2\x96\x81voxtrel";
    const struct {
        const char* name;
        std::string tokens;
        std::string answer;
    } cases[] = {
        {"last line, highest id", hello + " 0\n" + voxtrel + " 1\n<blk> 2\n", "created|"},
        {"first line, highest id", "<blk> 2\n" + hello + " 0\n" + voxtrel + " 1\n", "created|"},
        {"middle line, highest id", hello + " 0\n<blk> 2\n" + voxtrel + " 1\n", "created|"},
        {"last line, lowest id", hello + " 2\n" + voxtrel + " 1\n<blk> 0\n",
         "Failed to create Sherpa recognizer|tokens.txt gives <blk> the id 0, not the highest id 2"},
        {"last line, middle id", hello + " 0\n" + voxtrel + " 2\n<blk> 1\n",
         "Failed to create Sherpa recognizer|tokens.txt gives <blk> the id 1, not the highest id 2"},
    };
    // For "last line, lowest id", the ids are 2, 1 and 0. The highest is 2, so the reason names id
    // 0 against 2. "created|" means no refusal was logged.
    for (const auto& c : cases) {
        voxtrel::testing::TempDir dir;
        const fs::path folder = dir.path() / "model";
        fs::copy(voxtrel::testing::transducer_test_model(), folder, fs::copy_options::recursive);
        write(folder / "tokens.txt", c.tokens);
        EXPECT_EQ(create_in_child("sherpa_transducer", folder, true), c.answer) << c.name;
    }
}

// The Canary stand-in carries the metadata of a real Canary encoder, so the library builds a
// recognizer from it; damage to that metadata or to tokens.txt must be refused first.
TEST(DamagedFolders, CanaryDamageIsRefusedWithoutEndingTheProcess) {
    // Builds an edit that loads the encoder with the Python onnx module and drops every metadata
    // entry under `key`. When `value` is non-null, it then adds key=value back and saves the file
    // in place. A nullptr value only removes the key.
    auto set_meta = [](const char* key, const char* value) {
        return [=](const fs::path& d) {
            const std::string script =
                std::string("/usr/bin/python3 -c \"import onnx,sys\nm=onnx.load(sys.argv[1])\n") +
                "keep=[p for p in m.metadata_props if p.key!='" + key + "']\n" +
                "del m.metadata_props[:]\nm.metadata_props.extend(keep)\n" +
                (value ? std::string("e=m.metadata_props.add(); e.key, e.value='") + key + "','" + value + "'\n" : "") +
                "onnx.save(m, sys.argv[1])\" " + (d / "encoder.int8.onnx").string();
            // The edit has to succeed; otherwise the case would test an undamaged encoder.
            ASSERT_EQ(std::system(script.c_str()), 0);
        };
    };
    const Damage damages[] = {
        {"intact", [](const fs::path&) {}},
        {"another model type", set_meta("model_type", "EncDecRNNTBPEModel")},
        {"no vocab_size", set_meta("vocab_size", nullptr)},
        {"no feat_dim", set_meta("feat_dim", nullptr)},
        {"no subsampling_factor", set_meta("subsampling_factor", nullptr)},
        {"normalize_type NA", set_meta("normalize_type", "NA")},
        {"a line too many",
         [](const fs::path& d) { write(d / "tokens.txt", read(d / "tokens.txt") + "<|more|> 8\n"); }},
        {"no language token",
         [](const fs::path& d) {
             // This replaces tokens.txt with eight lines, ids 0 to 7, whose symbols are all
             // "<|ENn|>".
             std::string tokens;
             for (int i = 0; i < 8; ++i) tokens += "<|EN" + std::to_string(i) + "|> " + std::to_string(i) + "\n";
             write(d / "tokens.txt", tokens);
         }},
        {"empty tokens", [](const fs::path& d) { write(d / "tokens.txt", ""); }},
        {"cut decoder", [](const fs::path& d) { cut(d / "decoder.int8.onnx"); }},
    };
    for (const auto& damage : damages) {
        voxtrel::testing::TempDir dir;
        const fs::path folder = dir.path() / "model";
        // Each case starts from an untouched copy, so metadata edits from earlier cases never
        // stack.
        fs::copy(voxtrel::testing::canary_stand_in(), folder, fs::copy_options::recursive);
        damage.apply(folder);
        const bool intact = std::string(damage.name) == "intact";
        EXPECT_EQ(create_in_child("sherpa_canary", folder), intact ? "created" : "Failed to create Sherpa recognizer")
            << damage.name;
    }
}

// Moonshine folders the library cannot use make creation fail; none of these ends the process.
TEST(DamagedFolders, MoonshineDamageFailsCreation) {
    // No case here is "intact"; every edit has to end in the generic failure.
    const Damage damages[] = {
        {"text for a decoder", [](const fs::path& d) { write(d / "cached_decode.int8.onnx", "not onnx"); }},
        {"cut preprocessor", [](const fs::path& d) { cut(d / "preprocess.onnx"); }},
        {"empty tokens", [](const fs::path& d) { write(d / "tokens.txt", ""); }},
    };
    for (const auto& damage : damages) {
        voxtrel::testing::TempDir dir;
        const fs::path folder = dir.path() / "model";
        fs::copy(voxtrel::testing::moonshine_test_model(), folder, fs::copy_options::recursive);
        damage.apply(folder);
        EXPECT_EQ(create_in_child("sherpa_moonshine", folder), "Failed to create Sherpa recognizer") << damage.name;
    }
}

// tokens.txt lines the library's reader cannot take end the process in every family; each is
// refused with the line or the id named, and what the reader does take still loads.
TEST(DamagedFolders, TokenLinesAreCheckedInEveryFamily) {
    // Five tokens with ids 0 to 4, so the vocabulary size is 5.
    const std::string intact = "<unk> 0\n<s> 1\n</s> 2\nhello 3\n\xE2\x96\x81voxtrel 4\n";
    // Replaces only the second line. with_line2("<s> 5") gives "<unk> 0\n<s> 5\n</s> 2\n…".
    auto with_line2 = [&](const std::string& line) {
        std::string text = intact;
        const size_t from = text.find('\n') + 1;
        return text.replace(from, text.find('\n', from) - from, line);
    };
    // Seed 5 makes the 512 bytes the same on every run. Each generator output is cut to its low
    // byte.
    std::string noise(512, '\0');
    std::mt19937 rng(5);
    for (char& c : noise) c = static_cast<char>(rng());
    const struct {
        const char* name;
        std::string tokens;
        std::string answer;
    } cases[] = {
        {"intact", intact, "created|"},
        {"an id alone reads as a space", with_line2(" 1"), "created|"},
        {"CRLF, tabs, blank lines and a plus sign",
         "<unk>\t0\r\n\n<s> +1\r\n  </s>  2  \nhello 3\n\n\xE2\x96\x81voxtrel 4", "created|"},
        {"a third field", with_line2("<s> 1 extra"),
         "Failed to create Sherpa recognizer|line 2 of tokens.txt has 3 fields, not a symbol and an id"},
        {"random bytes", noise, ""},
        {"an id that is no number", with_line2("<s> one"),
         "Failed to create Sherpa recognizer|line 2 of tokens.txt does not end in a token id"},
        {"a symbol alone", with_line2("<s>"),
         "Failed to create Sherpa recognizer|line 2 of tokens.txt does not end in a token id"},
        {"a negative id", with_line2("<s> -1"),
         "Failed to create Sherpa recognizer|line 2 of tokens.txt does not end in a token id"},
        {"an id past 32 bits", with_line2("<s> 99999999999"),
         "Failed to create Sherpa recognizer|tokens.txt has the id 99999999999 for a vocabulary of 5"},
        {"an id past the vocabulary", with_line2("<s> 5"),
         "Failed to create Sherpa recognizer|tokens.txt has the id 5 for a vocabulary of 5"},
        {"an id twice", with_line2("<s> 0"), "Failed to create Sherpa recognizer|tokens.txt has the id 0 twice"},
        {"a symbol twice", with_line2("<unk> 1"),
         "Failed to create Sherpa recognizer|tokens.txt has the symbol \"<unk>\" twice"},
    };
    // Moonshine stands in for every family here; only tokens.txt differs between cases.
    for (const auto& c : cases) {
        voxtrel::testing::TempDir dir;
        const fs::path folder = dir.path() / "model";
        fs::copy(voxtrel::testing::moonshine_test_model(), folder, fs::copy_options::recursive);
        write(folder / "tokens.txt", c.tokens);
        const std::string answer = create_in_child("sherpa_moonshine", folder, true);
        // For random bytes, the failing line depends on the bytes. So only the prefix up to "line
        // " is checked.
        if (c.answer.empty()) {
            EXPECT_TRUE(answer.starts_with("Failed to create Sherpa recognizer|line ")) << c.name << ": " << answer;
        } else {
            EXPECT_EQ(answer, c.answer) << c.name;
        }
    }
}

// A folder in place of tokens.txt, and then no tokens.txt at all, each give their own logged
// reason.
TEST(DamagedFolders, OnlyRegularFilesAreRead) {
    voxtrel::testing::TempDir dir;
    const fs::path folder = dir.path() / "model";
    fs::copy(voxtrel::testing::transducer_test_model(), folder, fs::copy_options::recursive);
    fs::remove(folder / "tokens.txt");
    fs::create_directory(folder / "tokens.txt");
    EXPECT_EQ(create_in_child("sherpa_transducer", folder, true),
              "Failed to create Sherpa recognizer|tokens.txt is a folder, not a regular file");
    // The folder is empty, so remove deletes it and the next call finds no entry at all.
    fs::remove(folder / "tokens.txt");
    EXPECT_EQ(create_in_child("sherpa_transducer", folder, true),
              "Failed to create Sherpa recognizer|tokens.txt is missing");
}

// onnx_metadata gives a map for a complete model and no value for anything else.
TEST(OnnxMetadata, ReadsWholeModelsOnly) {
    const fs::path encoder = voxtrel::testing::transducer_test_model() / "encoder.int8.onnx";
    auto meta = onnx_metadata(encoder.string());
    ASSERT_TRUE(meta.has_value());
    // The transducer test encoder names a vocabulary of 2.
    EXPECT_EQ(meta->at("vocab_size"), "2");
    EXPECT_EQ(meta->at("model_type"), "EncDecRNNTBPEModel");
    voxtrel::testing::TempDir dir;
    const std::string bytes = read(encoder);
    // The file is cut to 0 bytes, 1 byte, half its size and all but its last byte. Each of these
    // has to yield no metadata.
    for (size_t keep : {size_t(0), size_t(1), bytes.size() / 2, bytes.size() - 1}) {
        write(dir.path() / "cut.onnx", bytes.substr(0, keep));
        EXPECT_FALSE(onnx_metadata((dir.path() / "cut.onnx").string()).has_value()) << keep;
    }
    // A path that does not exist also yields no value, rather than an empty map.
    EXPECT_FALSE(onnx_metadata((dir.path() / "missing.onnx").string()).has_value());
}

}  // namespace
}  // namespace voxtrel::sherpa_engine
