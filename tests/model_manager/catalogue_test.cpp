/*
 * Checks the compiled model catalogue and what the model manager derives from it. That covers the
 * speech and cleanup tables and their lookups, the mapping of legacy ids, and the engine family of
 * an id. It also covers the exact JSON of a row and of a progress report, and which entry the
 * lists mark active from the choice files in the models folder. The list and choice commands are
 * tested, along with the download addresses and their environment overrides. Tests on the
 * models-folder fixture run against a data folder of their own, where its install, write_file and
 * read_file helpers put files where the manager looks.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "model_manager/commands.h"
#include "model_manager/download.h"

namespace voxtrel::model_manager::test {
namespace {

using voxtrel::testing::ScopedEnv;

// The 25 speech ids in table order. The speech list must come back in exactly this order, and the
// command test indexes into it: 2 is base and 23 is stt-gemma-4-12b.
const std::vector<std::string> kSpeechIds = {
    "tiny",           "tiny-q5",      "base",       "base-q5",         "turbo-q5",        "tiny-en",
    "tiny-en-q5",     "base-en",      "base-en-q5", "small",           "small-q5",        "small-en",
    "small-en-q5",    "medium",       "turbo",      "large-v3",        "stt-moonshine",   "stt-moonshine-base",
    "stt-whisperkit", "stt-parakeet", "stt-canary", "stt-gemma-4-e2b", "stt-gemma-4-e4b", "stt-gemma-4-12b",
    "stt-gemma-3n"};
// The cleanup ids, also in table order; fmt-apple is the built-in one.
const std::vector<std::string> kCleanupIds = {"fmt-apple", "fmt-small", "fmt-medium", "fmt-large"};

// Every check of the catalogue has a data folder of its own: none looks at the user's.
class Catalogue : public ModelsFolderTest {};

// Reduces rows to their ids, so a whole list can be compared in one check.
std::vector<std::string> ids_of(const std::vector<ModelStatus>& rows) {
    std::vector<std::string> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    return ids;
}

TEST_F(ModelsFolderTest, ListsHaveEveryEntryInTableOrderWhateverTheDiskHolds) {
    // Runs once on an empty folder and once with every artifact present, showing that order and
    // flags do not depend on the disk.
    for (bool everything_installed : {false, true}) {
        SCOPED_TRACE(everything_installed ? "all artifacts present" : "empty models folder");
        if (everything_installed) {
            for (const auto& id : kSpeechIds) install(id);
            // Cleanup files are written directly under their table filename, and one byte of
            // content is enough for them to count as downloaded.
            for (const auto& e : FORMATTING_MODELS) write_file(models() / std::string(e.filename), "m");
        }
        const auto speech = list_models();
        const auto cleanup = list_formatting_models();
        EXPECT_EQ(ids_of(speech), kSpeechIds);
        EXPECT_EQ(ids_of(cleanup), kCleanupIds);

        for (const auto& row : speech) {
            SCOPED_TRACE(row.id);
            // The built-in entry is the only one without a download, and it counts as downloaded
            // even on an empty folder.
            const bool builtin = row.id == "stt-whisperkit";
            EXPECT_EQ(row.downloadable, !builtin);
            EXPECT_EQ(row.downloaded, builtin || everything_installed);
        }
        for (const auto& row : cleanup) {
            SCOPED_TRACE(row.id);
            const bool builtin = row.id == "fmt-apple";
            EXPECT_EQ(row.downloadable, !builtin);
            EXPECT_EQ(row.downloaded, builtin || everything_installed);
        }
    }
}

TEST_F(Catalogue, EntriesCarryTheirTableValues) {
    // Spot checks across the table: sources, tags, and the sizes above 2^32.
    const ModelInfo* turbo = find_speech_model("turbo-q5");
    ASSERT_NE(turbo, nullptr);
    EXPECT_EQ(turbo->filename, "ggml-large-v3-turbo-q5_0.bin");
    EXPECT_EQ(turbo->label, "Whisper Medium");
    EXPECT_EQ(turbo->size_bytes, 574041195u);

    const ModelInfo* canary = find_speech_model("stt-canary");
    ASSERT_NE(canary, nullptr);
    EXPECT_EQ(canary->engine, "sherpa_canary");
    EXPECT_EQ(canary->download_url,
              "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/"
              "sherpa-onnx-nemo-canary-180m-flash-en-es-de-fr-int8.tar.bz2");

    const ModelInfo* big = find_speech_model("stt-gemma-4-12b");
    ASSERT_NE(big, nullptr);
    // Both values are above 2^32 (4294967296), so the fields must hold 64-bit values to keep them.
    EXPECT_EQ(big->memory_bytes, 12000000000ull);
    EXPECT_EQ(big->size_bytes, 6547589312ull);

    const ModelInfo* apple = find_speech_model("stt-whisperkit");
    ASSERT_NE(apple, nullptr);
    EXPECT_EQ(apple->engine, "apple");
    EXPECT_TRUE(apple->download_url.empty());

    const ModelInfo* medium = find_formatting_model("fmt-medium");
    ASSERT_NE(medium, nullptr);
    EXPECT_EQ(medium->filename, "Qwen3-1.7B-Q4_K_M.gguf");
    EXPECT_EQ(medium->size_bytes, 1107409472u);
    // Cleanup entries carry no address in the table; theirs is built by
    // formatting_model_download_url, which is checked further down.
    for (const auto& e : FORMATTING_MODELS) {
        EXPECT_EQ(e.engine, "formatter");
        EXPECT_TRUE(e.download_url.empty());
    }
    // Cleanup ids are looked up as they are; speech ids are not cleanup ids.
    EXPECT_EQ(find_formatting_model("tiny"), nullptr);
    EXPECT_EQ(find_speech_model("fmt-small"), nullptr);
}

TEST_F(Catalogue, IdsAreUnique) {
    std::set<std::string_view> ids;
    // One set spans both tables, so a speech id may not reappear as a cleanup id either.
    for (const auto& e : SPEECH_MODELS) EXPECT_TRUE(ids.insert(e.id).second) << e.id;
    for (const auto& e : FORMATTING_MODELS) EXPECT_TRUE(ids.insert(e.id).second) << e.id;
}

// Exactly eight legacy ids with a -ctx suffix map to current ids, and the match is exact. Other
// case, a leading or trailing blank, or a -ctx id outside that list comes back unchanged. The
// moonshine legacy id maps to the base entry, not to the tiny one.
TEST_F(Catalogue, CanonicalIdMapsExactlyTheLegacyIds) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"stt-moonshine-ctx", "stt-moonshine-base"},
        {"stt-whisperkit-ctx", "stt-whisperkit"},
        {"stt-parakeet-ctx", "stt-parakeet"},
        {"stt-canary-ctx", "stt-canary"},
        {"stt-gemma-3n-ctx", "stt-gemma-3n"},
        {"stt-gemma-4-e2b-ctx", "stt-gemma-4-e2b"},
        {"stt-gemma-4-e4b-ctx", "stt-gemma-4-e4b"},
        {"stt-gemma-4-12b-ctx", "stt-gemma-4-12b"},
        // Everything else comes back as it was: other case, blanks, unknown and current ids.
        {"STT-MOONSHINE-CTX", "STT-MOONSHINE-CTX"},
        {"Stt-Canary-Ctx", "Stt-Canary-Ctx"},
        {" stt-canary-ctx", " stt-canary-ctx"},
        {"stt-canary-ctx ", "stt-canary-ctx "},
        {"stt-moonshine", "stt-moonshine"},
        {"tiny-ctx", "tiny-ctx"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(canonical_model_id(c.in), c.out);
    }
    // These unchanged forms resolve to no entry, so a stored id in such a form finds no model.
    for (const char* unchanged : {"STT-MOONSHINE-CTX", " stt-canary-ctx", "stt-canary-ctx "})
        EXPECT_EQ(find_speech_model(canonical_model_id(unchanged)), nullptr) << unchanged;
    // Every mapped target must be a real catalogue entry.
    for (const auto& c : cases) {
        if (std::string_view(c.in) != c.out) {
            EXPECT_NE(find_speech_model(c.out), nullptr) << c.out;
        }
    }
}

// The id is first made canonical, and then the entry's engine picks the family. Anything without a
// sherpa or gemma entry falls back to whisper, including unknown and differently cased ids.
TEST_F(Catalogue, LocalEngineFollowsTheEntrysFamily) {
    struct {
        const char* id;
        LocalEngine engine;
    } cases[] = {
        {"stt-parakeet", LocalEngine::sherpa},
        {"stt-moonshine-ctx", LocalEngine::sherpa},  // a legacy id acts on its catalogue entry
        {"stt-gemma-4-e2b", LocalEngine::gemma},
        {"stt-gemma-3n-ctx", LocalEngine::gemma},
        {"turbo-q5", LocalEngine::whisper},
        {"stt-whisperkit", LocalEngine::whisper},  // the system recogniser's entry is no local family
        {"no-such-model", LocalEngine::whisper},
        {"STT-PARAKEET", LocalEngine::whisper},  // ids are case-sensitive
    };
    for (const auto& c : cases) EXPECT_EQ(local_engine_for(c.id), c.engine) << c.id;
}

TEST_F(Catalogue, RowJsonTextIsExact) {
    const ModelInfo* entry = find_speech_model("stt-gemma-4-12b");
    ASSERT_NE(entry, nullptr);
    // The entry's own id is passed as the active id, which makes the row active; that is why
    // active is true in the expected text.
    ModelStatus row = speech_model_status(*entry, "stt-gemma-4-12b");
    row.downloaded = false;  // the disk is not looked at for this check
    // The comparison is on the dumped text, so key order and the plain integers above 2^32 are
    // fixed as well.
    EXPECT_EQ(to_json(row).dump(),
              R"({"id":"stt-gemma-4-12b","filename":"gemma-4-12B-it.litertlm","label":"Gemma 4 12B",)"
              R"("description":"Large Google Gemma 4 audio-capable LiteRT-LM model for high-quality )"
              R"(local transcription on powerful computers.","engine":"litert_lm","size_bytes":6547589312,)"
              R"("memory_bytes":12000000000,"downloaded":false,"downloadable":true,"active":true})");
}

// Looking at what is there makes nothing on disk, not even the models folder.
TEST_F(Catalogue, LookUpsMakeNothing) {
    // Walks every lookup a status check performs; none of them may create the models folder or any
    // file.
    for (const auto& entry : SPEECH_MODELS) {
        (void)speech_model_status(entry, "turbo-q5");
        (void)downloaded_model_path(entry.filename);
    }
    (void)list_formatting_models();
    // With no stored choice, the cleanup default is fmt-apple.
    EXPECT_EQ(get_active_formatting_model_id(), "fmt-apple");
    EXPECT_EQ(read_setting_file("selected_microphone.txt"), std::nullopt);
    // Removing a setting file that is not there still succeeds.
    EXPECT_TRUE(remove_setting_file("selected_microphone.txt").ok());
    EXPECT_EQ(model_path("ggml-tiny.bin"), models() / "ggml-tiny.bin");
    remove_download_leftovers();  // the start's sweep looks, too
    // The data folder must still be empty after all of the above.
    EXPECT_TRUE(std::filesystem::is_empty(data_.path()));
}

TEST_F(Catalogue, DownloadProgressJsonCarriesNullError) {
    const struct {
        DownloadProgress progress;
        const char* text;
    } cases[] = {
        {{"stt-gemma-4-12b", 5000000000ull, 6547589312ull, false},
         R"({"id":"stt-gemma-4-12b","downloaded":5000000000,"total":6547589312,"done":false,"error":null})"},
        {{"fmt-small", 396705472, 396705472, true},
         R"({"id":"fmt-small","downloaded":396705472,"total":396705472,"done":true,"error":null})"},
    };
    // The error key is present and null in both reports, and the first downloaded value is above
    // 2^32.
    for (const auto& c : cases) EXPECT_EQ(to_json(c.progress).dump(), c.text);
}

// A stored legacy id is mapped first. If the mapped model is not installed, the choice falls back
// to stt-whisperkit rather than to a related model such as the tiny one. The resolved id is then
// written to active_model.txt, which is why that file exists afterwards even when none was stored.
TEST_F(ModelsFolderTest, SpeechListMarksTheResolvedActiveModel) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::vector<std::string> installed;
        std::string active_row;
        std::optional<std::string> file_after;
    };
    const Case cases[] = {
        {"nothing stored, default absent", std::nullopt, {}, "stt-whisperkit", "stt-whisperkit"},
        {"legacy moonshine id, base present",
         "stt-moonshine-ctx",
         {"stt-moonshine-base"},
         "stt-moonshine-base",
         "stt-moonshine-base"},
        {"legacy moonshine id, only tiny present",
         "stt-moonshine-ctx",
         {"stt-moonshine"},
         "stt-whisperkit",
         "stt-whisperkit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from no models folder, so no file or artifact carries over.
        std::filesystem::remove_all(models());
        if (c.file) write_file(models() / "active_model.txt", *c.file);
        for (const auto& id : c.installed) install(id);

        std::vector<std::string> active;
        for (const auto& row : list_models())
            if (row.active) active.push_back(row.id);
        // Exactly one row is active in every case.
        EXPECT_EQ(active, std::vector<std::string>{c.active_row});
        EXPECT_EQ(active_file(), c.file_after);
    }
}

// Unlike the speech choice, the cleanup choice is only trimmed of white space. An unknown or
// differently cased id comes back as stored but marks no row, blank content gives an empty id, and
// nothing is written back to the file.
TEST_F(ModelsFolderTest, CleanupListMarksOnlyAStoredKnownId) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::string active_id;
        std::optional<std::string> active_row;
    };
    const Case cases[] = {
        {"no file", std::nullopt, "fmt-apple", "fmt-apple"},
        {"known id with blanks", " fmt-medium\n", "fmt-medium", "fmt-medium"},
        {"unknown id", "fmt-huge", "fmt-huge", std::nullopt},
        {"empty file", "", "", std::nullopt},
        {"only white space", " \t\n", "", std::nullopt},
        {"different case", "FMT-SMALL", "FMT-SMALL", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(models());
        if (c.file) write_file(models() / "active_formatting_model.txt", *c.file);
        EXPECT_EQ(get_active_formatting_model_id(), c.active_id);
        std::optional<std::string> active;
        int active_count = 0;
        for (const auto& row : list_formatting_models())
            if (row.active) active = row.id, ++active_count;
        EXPECT_EQ(active, c.active_row);
        // At most one row may be active; the unknown and blank cases have none.
        EXPECT_LE(active_count, 1);
        // Reading never rewrites this file.
        EXPECT_EQ(read_file(models() / "active_formatting_model.txt"), c.file);
    }
}

TEST_F(ModelsFolderTest, CommandsAnswerTheListsAndChoices) {
    install("base");
    write_file(models() / "active_model.txt", "base");
    write_file(models() / "active_formatting_model.txt", "fmt-small");
    const Json no_args = Json::object();
    const dispatch::Call call{"list_models", no_args, nullptr};

    auto speech = list_models_command(call);
    ASSERT_TRUE(speech.ok());
    ASSERT_TRUE(speech->is_array());
    // The list holds all 25 speech rows. Row 2 is base, which is stored as active and installed
    // above.
    ASSERT_EQ(speech->size(), 25u);
    EXPECT_EQ((*speech)[2]["id"], "base");
    EXPECT_EQ((*speech)[2]["active"], true);
    EXPECT_EQ((*speech)[2]["downloaded"], true);
    // Row 23 is stt-gemma-4-12b, whose memory of 12000000000 must stay an unsigned JSON number.
    EXPECT_TRUE((*speech)[23]["memory_bytes"].is_number_unsigned());

    auto cleanup = list_formatting_models_command(call);
    ASSERT_TRUE(cleanup.ok());
    ASSERT_EQ(cleanup->size(), 4u);
    // Row 1 is fmt-small: active from the stored file, but not on disk.
    EXPECT_EQ((*cleanup)[1]["active"], true);
    EXPECT_EQ((*cleanup)[1]["downloaded"], false);

    auto active = get_active_model_command(call);
    ASSERT_TRUE(active.ok());
    EXPECT_EQ(*active, Json("base"));
    auto active_cleanup = get_active_formatting_model_command(call);
    ASSERT_TRUE(active_cleanup.ok());
    EXPECT_EQ(*active_cleanup, Json("fmt-small"));
}

// --- download addresses ---

TEST(DownloadUrls, DefaultsGiveTheCompiledUrls) {
    // Every downloadable speech entry has an address, and the one the list carries is the one a
    // download fetches.
    for (const auto& e : SPEECH_MODELS) {
        // An empty address goes with the none source and only with it. With no override set, the
        // address a download uses is the one in the table.
        EXPECT_EQ(e.download_url.empty(), e.source == DownloadSource::none) << e.id;
        EXPECT_EQ(model_download_url(e), e.download_url) << e.id;
    }
    // The public addresses, one row per source (the Gemma 4 files are under the community
    // account, Gemma 3n under Google's).
    const std::pair<const char*, const char*> published[] = {
        {"tiny", "https://huggingface.co/ggerganov/whisper.cpp/resolve/main/ggml-tiny.bin"},
        {"stt-moonshine",
         "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/"
         "sherpa-onnx-moonshine-tiny-en-int8.tar.bz2"},
        {"stt-gemma-4-e2b",
         "https://huggingface.co/litert-community/gemma-4-E2B-it-litert-lm/resolve/main/gemma-4-E2B-it.litertlm"},
        {"stt-gemma-4-e4b",
         "https://huggingface.co/litert-community/gemma-4-E4B-it-litert-lm/resolve/main/gemma-4-E4B-it.litertlm"},
        {"stt-gemma-4-12b",
         "https://huggingface.co/litert-community/gemma-4-12B-it-litert-lm/resolve/main/gemma-4-12B-it.litertlm"},
        {"stt-gemma-3n",
         "https://huggingface.co/google/gemma-3n-E2B-it-litert-lm/resolve/main/gemma-3n-E2B-it-int4.litertlm"},
    };
    // Each listed id resolves and carries its public address, both in the table and as the
    // download address.
    for (const auto& [id, url] : published) {
        const ModelInfo* entry = find_speech_model(id);
        ASSERT_NE(entry, nullptr) << id;
        EXPECT_EQ(entry->download_url, url);
        EXPECT_EQ(model_download_url(*entry), url);
    }
    // The cleanup address is built from its base and the entry's filename, even though the table
    // field is empty.
    const ModelInfo* small = find_formatting_model("fmt-small");
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(formatting_model_download_url(*small),
              "https://huggingface.co/unsloth/Qwen3-0.6B-GGUF/resolve/main/Qwen3-0.6B-Q4_K_M.gguf");
}

// Each variable replaces the base address of one source, and the rest of the address is appended
// to it. The whisper base is given with a trailing slash, yet the result has no doubled slash. The
// variable named for the gemma base moves the gemma-4 entries, and the community one moves
// stt-gemma-3n.
TEST(DownloadUrls, EnvironmentMovesEachSource) {
    struct Case {
        const char* var;
        const char* value;
        const char* id;  // speech id, or a cleanup id for the cleanup base
        const char* url;
    };
    const Case cases[] = {
        {"VOXTREL_WHISPER_BASE_URL", "http://127.0.0.1:8123/w/", "tiny",
         "http://127.0.0.1:8123/w/resolve/main/ggml-tiny.bin"},
        {"VOXTREL_SHERPA_BASE_URL", "http://127.0.0.1:8123/s", "stt-parakeet",
         "http://127.0.0.1:8123/s/releases/download/asr-models/"
         "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8.tar.bz2"},
        {"VOXTREL_GEMMA_BASE_URL", "http://127.0.0.1:8123/g", "stt-gemma-4-e4b",
         "http://127.0.0.1:8123/g/gemma-4-E4B-it-litert-lm/resolve/main/gemma-4-E4B-it.litertlm"},
        {"VOXTREL_GEMMA_COMMUNITY_BASE_URL", "http://127.0.0.1:8123/c", "stt-gemma-3n",
         "http://127.0.0.1:8123/c/gemma-3n-E2B-it-litert-lm/resolve/main/gemma-3n-E2B-it-int4.litertlm"},
        {"VOXTREL_CLEANUP_BASE_URL", "http://127.0.0.1:8123/q", "fmt-large",
         "http://127.0.0.1:8123/q/Qwen3-4B-GGUF/resolve/main/Qwen3-4B-Q4_K_M.gguf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.var);
        ScopedEnv env(c.var, c.value);
        // An id missing from the speech table is looked up as a cleanup id.
        if (const ModelInfo* speech = find_speech_model(c.id)) {
            EXPECT_EQ(model_download_url(*speech), c.url);
        } else {
            const ModelInfo* cleanup = find_formatting_model(c.id);
            ASSERT_NE(cleanup, nullptr);
            EXPECT_EQ(formatting_model_download_url(*cleanup), c.url);
        }
        // Only the named source moves.
        EXPECT_EQ(model_download_url(*find_speech_model("stt-gemma-4-e2b")),
                  std::string_view(c.var) == std::string_view("VOXTREL_GEMMA_BASE_URL")
                      ? "http://127.0.0.1:8123/g/gemma-4-E2B-it-litert-lm/resolve/main/gemma-4-E2B-it.litertlm"
                      : std::string(find_speech_model("stt-gemma-4-e2b")->download_url));
    }
    // An empty variable keeps the default; the built-in entry never gets a URL.
    ScopedEnv empty("VOXTREL_WHISPER_BASE_URL", "");
    // An empty value counts as unset, so the table address is used.
    EXPECT_EQ(model_download_url(*find_speech_model("tiny")), find_speech_model("tiny")->download_url);
    // The built-in entry has no source to move, so its address stays empty.
    EXPECT_EQ(model_download_url(*find_speech_model("stt-whisperkit")), "");
}

}  // namespace
}  // namespace voxtrel::model_manager::test
