/*
 * Tests for the models folder and the data folder: how the active speech model id is resolved from
 * active_model.txt and written back, how "downloaded" depends on the engine family, which files
 * each ONNX family needs, how path_size totals a tree, how setting files are written and read, and
 * how start-up tightens permissions and picks the data folder from the environment. Each
 * ModelsFolderTest case gets its own temporary data folder through VOXTREL_DATA_DIR, so models()
 * is empty at the start of a test. The permission tests run their body through run_as_nobody and
 * expect the answer "passed".
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixture.h"
#include "support/log.h"
#include "test_support/run_in_child.h"

namespace fs = std::filesystem;

namespace voxtrel::model_manager::test {
namespace {

using voxtrel::testing::ScopedEnv;
using voxtrel::testing::TempDir;

TEST_F(ModelsFolderTest, ActiveModelResolvesAndCorrectsTheFile) {
    // Each case gives what active_model.txt holds before (nullopt: no file), which artifacts are
    // on disk, the id get_active_model_id must answer, and what the file holds afterwards
    // (nullopt: still no file).
    struct Case {
        const char* name;
        std::optional<std::string> file;  // contents of active_model.txt, or no file
        std::vector<std::string> installed;
        std::string result;
        std::optional<std::string> file_after;
    };
    // Traced examples: "stt-canary-ctx" with stt-canary installed answers "stt-canary" and
    // rewrites the file to that bare id. " tiny\n" answers the trimmed id but leaves the file byte
    // for byte. With no file and turbo-q5 absent, the answer falls back to "stt-whisperkit" and
    // that fallback is written out. An unreadable file answers the default but is not overwritten.
    const Case cases[] = {
        {"no file, default present", std::nullopt, {"turbo-q5"}, "turbo-q5", std::nullopt},
        {"no file, default absent", std::nullopt, {}, "stt-whisperkit", "stt-whisperkit"},
        {"blanks around a present id", " tiny\n", {"tiny"}, "tiny", " tiny\n"},
        {"legacy id of a present model", "stt-canary-ctx", {"stt-canary"}, "stt-canary", "stt-canary"},
        {"legacy moonshine id maps to base",
         "stt-moonshine-ctx",
         {"stt-moonshine"},
         "stt-whisperkit",
         "stt-whisperkit"},
        {"artifact removed by hand", "base", {}, "stt-whisperkit", "stt-whisperkit"},
        {"system recogniser stored", " stt-whisperkit\n", {}, "stt-whisperkit", " stt-whisperkit\n"},
        {"legacy system recogniser id", "stt-whisperkit-ctx", {}, "stt-whisperkit", "stt-whisperkit"},
        {"legacy id in other case", "STT-CANARY-CTX", {"stt-canary"}, "stt-whisperkit", "stt-whisperkit"},
        {"not UTF-8 reads as missing", "\xff\xfe", {"turbo-q5"}, "turbo-q5", "\xff\xfe"},
        {"cleanup id is no speech id", "fmt-small", {}, "stt-whisperkit", "stt-whisperkit"},
        // An id is only ever looked up, never joined to the folder as a path.
        {"path-like id", "../ggml-tiny.bin", {"tiny"}, "stt-whisperkit", "stt-whisperkit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The data folder stays for the whole loop, so each case clears the models folder to keep
        // earlier files and artifacts out of its result.
        fs::remove_all(models());
        if (c.file) write_file(models() / "active_model.txt", *c.file);
        for (const auto& id : c.installed) install(id);
        // The id is resolved before the file is read back, since resolution is what may rewrite
        // it.
        EXPECT_EQ(get_active_model_id(), c.result);
        EXPECT_EQ(active_file(), c.file_after);
    }
}

TEST_F(ModelsFolderTest, DownloadedTestFollowsTheEngineTag) {
    // The folder name must equal the parakeet entry's filename, or the checks below would never
    // see these files.
    const auto sherpa_dir = models() / "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8";
    const ModelInfo& parakeet = *find_speech_model("stt-parakeet");
    const ModelInfo& tiny = *find_speech_model("tiny");
    const ModelInfo& gemma = *find_speech_model("stt-gemma-3n");

    // Entries that need no download count as downloaded even though the models folder does not
    // exist.
    EXPECT_TRUE(is_model_info_downloaded(*find_speech_model("stt-whisperkit")));
    EXPECT_TRUE(is_model_info_downloaded(*find_formatting_model("fmt-apple")));
    for (const ModelInfo* e : {&parakeet, &tiny, &gemma}) EXPECT_FALSE(is_model_info_downloaded(*e));

    // ONNX folder: every required file, in any form (a folder in a file's place passes).
    write_file(sherpa_dir / "encoder.int8.onnx", "x");
    write_file(sherpa_dir / "decoder.int8.onnx", "x");
    fs::create_directories(sherpa_dir / "joiner.int8.onnx");
    EXPECT_FALSE(is_model_info_downloaded(parakeet)) << "tokens.txt missing";
    write_file(sherpa_dir / "tokens.txt", "x");
    write_file(sherpa_dir / "README.md", "extra files do not matter");
    EXPECT_TRUE(is_model_info_downloaded(parakeet));
    // A file where the folder should be is no model.
    fs::remove_all(sherpa_dir);
    // The check needs a folder at the artifact path; a regular file with the right name is
    // rejected.
    write_file(sherpa_dir, "not a folder");
    EXPECT_FALSE(is_model_info_downloaded(parakeet));

    // Whisper and Gemma: presence alone, a folder counts too; a dangling link does not.
    fs::create_directories(models() / std::string(tiny.filename));
    EXPECT_TRUE(is_model_info_downloaded(tiny));
    // The link target does not exist yet, so the check, which follows links, sees nothing; once
    // the target is written the same link counts.
    fs::create_symlink(models() / "nowhere", models() / std::string(gemma.filename));
    EXPECT_FALSE(is_model_info_downloaded(gemma));
    write_file(models() / "nowhere", "g");
    EXPECT_TRUE(is_model_info_downloaded(gemma));
    // The answer is the path of the link inside the models folder, not the file it points to.
    EXPECT_EQ(downloaded_model_path(gemma.filename), models() / std::string(gemma.filename));
}

TEST(RequiredFiles, ReportsTheFirstMissingFileOrAnUnknownFamily) {
    TempDir dir;
    // Any tag outside the known families is refused with an error naming the tag, both an unknown
    // "sherpa_" tag and a non-ONNX tag such as "whisper".
    const auto ok = validate_required_files("sherpa_whatever", dir.path());
    ASSERT_FALSE(ok.ok());
    EXPECT_EQ(ok.error(), "Unsupported Sherpa engine: sherpa_whatever");
    EXPECT_FALSE(validate_required_files("whisper", dir.path()).ok());

    struct Case {
        const char* engine;
        std::vector<const char*> present;
        const char* missing;  // null: the check passes
    };
    // The expected error names the first missing file in a fixed order per family: Moonshine with
    // nothing present reports preprocess.onnx, and with four of five files it reports
    // cached_decode.int8.onnx. Canary passes without any joiner file.
    const Case cases[] = {
        {"sherpa_moonshine", {}, "preprocess.onnx"},
        {"sherpa_moonshine",
         {"preprocess.onnx", "encode.int8.onnx", "uncached_decode.int8.onnx", "tokens.txt"},
         "cached_decode.int8.onnx"},
        {"sherpa_moonshine",
         {"preprocess.onnx", "encode.int8.onnx", "uncached_decode.int8.onnx", "cached_decode.int8.onnx", "tokens.txt"},
         nullptr},
        {"sherpa_transducer", {"encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt"}, "joiner.int8.onnx"},
        {"sherpa_canary", {"encoder.int8.onnx", "decoder.int8.onnx"}, "tokens.txt"},
        {"sherpa_canary", {"encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.engine);
        // A fresh folder per case, so files written for one case never satisfy the next.
        TempDir folder;
        for (const char* f : c.present) write_file(folder.path() / f, "x");
        const auto status = validate_required_files(c.engine, folder.path());
        if (!c.missing) {
            EXPECT_TRUE(status.ok()) << status.error();
        } else {
            ASSERT_FALSE(status.ok());
            // The error carries the full path of the missing file, not just its name.
            EXPECT_EQ(status.error(), "Missing Sherpa model file: " + (folder.path() / c.missing).string());
        }
    }
}

TEST(PathSize, SumsFilesFollowingLinksAndEndsOnCycles) {
    TempDir dir;
    const auto root = dir.path() / "tree";
    write_file(root / "a.bin", std::string(100, 'a'));
    write_file(root / "sub" / "b.bin", std::string(20, 'b'));
    write_file(root / "sub" / "deeper" / "c.bin", std::string(3, 'c'));
    // outside.bin lies beside the tree, so its 1000 bytes are not counted until a link inside the
    // tree leads to it.
    write_file(dir.path() / "outside.bin", std::string(1000, 'o'));

    EXPECT_EQ(path_size(dir.path() / "missing"), 0u);
    EXPECT_EQ(path_size(root / "a.bin"), 100u);
    // 100 + 20 + 3 = 123, summed over every depth.
    EXPECT_EQ(path_size(root), 123u);

    fs::create_symlink(dir.path() / "outside.bin", root / "link-to-file");
    fs::create_symlink(dir.path() / "gone.bin", root / "dangling");
    EXPECT_EQ(path_size(root / "link-to-file"), 1000u);
    EXPECT_EQ(path_size(root / "dangling"), 0u);
    // The link to outside.bin adds its 1000 bytes and the dangling link adds 0, giving 123 + 1000
    // = 1123.
    EXPECT_EQ(path_size(root), 1123u);

    // Links back up the tree: each folder is measured once, so this ends.
    fs::create_directory_symlink(root, root / "sub" / "deeper" / "loop");
    fs::create_directory_symlink(root / "sub", root / "sub" / "back");
    EXPECT_EQ(path_size(root), 1123u);
    // Measuring sub alone still gives 1123: its own 20 + 3, plus a.bin (100) and link-to-file
    // (1000) reached through the loop link back to root, each counted once.
    EXPECT_EQ(path_size(root / "sub"), 1123u);
}

TEST_F(ModelsFolderTest, ModelsFolderIsCreatedOnDemandAndSettingFilesHoldOneBareValue) {
    // Nothing creates the models folder until models_dir is asked for it.
    EXPECT_FALSE(fs::exists(models()));
    auto dir = models_dir();
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(*dir, models());
    EXPECT_TRUE(fs::is_directory(models()));
    EXPECT_EQ(model_path("ggml-tiny.bin"), models() / "ggml-tiny.bin");
    // model_path only builds a path; downloaded_model_path answers nullopt when nothing is on
    // disk.
    EXPECT_FALSE(downloaded_model_path("ggml-tiny.bin").has_value());

    set_active_model_id("stt-canary");
    EXPECT_EQ(active_file(), "stt-canary");
    set_active_model_id("tiny");  // truncated, not appended
    EXPECT_EQ(active_file(), "tiny");
    set_active_formatting_model_id("fmt-large");
    EXPECT_EQ(read_file(models() / "active_formatting_model.txt"), "fmt-large");
    EXPECT_EQ(get_active_formatting_model_id(), "fmt-large");

    clear_active_model_id();
    clear_active_formatting_model_id();
    EXPECT_FALSE(fs::exists(models() / "active_model.txt"));
    // With its file removed, the cleanup choice falls back to "fmt-apple".
    EXPECT_EQ(get_active_formatting_model_id(), "fmt-apple");
    clear_active_model_id();  // removing a missing file is no error

    write_file(models() / "x.txt", "\xe2\x80\x83value\xc2\xa0\n");  // Unicode blanks trimmed
    EXPECT_EQ(read_setting_file("x.txt"), "value");
    write_file(models() / "x.txt", "\xed\xa0\x80");  // an encoded surrogate is not UTF-8
    EXPECT_EQ(read_setting_file("x.txt"), std::nullopt);
}

// What an earlier version left open (0755 folders, 0644 files) is closed at start: the whole data
// folder when it is the app's own; in a folder that VOXTREL_DATA_DIR names, only what the app
// made there.
TEST(DataFolder, StartClosesWhatTheAppKeeps) {
    // Only the permission bits are compared, masking out any other bits the status reports.
    auto mode_of = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
    constexpr auto kOpenFolder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec;
    constexpr auto kOpenFile =
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    auto left_open = [&](const std::vector<fs::path>& folders, const std::vector<fs::path>& files) {
        for (const auto& folder : folders) {
            fs::create_directories(folder);
            fs::permissions(folder, kOpenFolder);
        }
        for (const auto& file : files) {
            write_file(file, "x");
            fs::permissions(file, kOpenFile);
        }
    };
    auto starts = [&] {
        TempDir dir;
        // VOXTREL_DATA_DIR is unset, so app_data_dir derives the folder from XDG_DATA_HOME, making
        // `own` the app's own folder inside the temporary one.
        ScopedEnv no_data("VOXTREL_DATA_DIR", nullptr);
        ScopedEnv xdg("XDG_DATA_HOME", dir.str().c_str());
        const fs::path own = app_data_dir();
        left_open({dir.path(), own / "models", own / "webview" / "localstorage"},
                  {own / "models" / "active_model.txt", own / "webview" / "localstorage" / "page.sqlite3",
                   own / "notes.txt"});
        make_data_folder_private();
        EXPECT_EQ(mode_of(dir.path()), kOpenFolder);  // above the data folder: not the app's
        // The data folder and every folder below it become owner-only, at every depth, including
        // page storage the app did not write through the models code.
        for (const auto& folder : {own, own / "models", own / "webview", own / "webview" / "localstorage"})
            EXPECT_EQ(mode_of(folder), fs::perms::owner_all) << folder;
        for (const auto& file : {own / "models" / "active_model.txt", own / "notes.txt",
                                 own / "webview" / "localstorage" / "page.sqlite3"})
            EXPECT_EQ(mode_of(file), fs::perms::owner_read | fs::perms::owner_write) << file;

        TempDir named;
        // Second phase: the folder is now named by VOXTREL_DATA_DIR, so the folder itself and
        // notes.txt keep their open modes, while the models and webview folders inside it are
        // closed.
        ScopedEnv data("VOXTREL_DATA_DIR", named.str().c_str());
        left_open({named.path(), named.path() / "models", named.path() / "webview"},
                  {named.path() / "notes.txt", named.path() / "models" / "active_model.txt"});
        make_data_folder_private();
        EXPECT_EQ(mode_of(named.path()), kOpenFolder);
        EXPECT_EQ(mode_of(named.path() / "notes.txt"), kOpenFile);
        EXPECT_EQ(mode_of(named.path() / "models"), fs::perms::owner_all);
        EXPECT_EQ(mode_of(named.path() / "webview"), fs::perms::owner_all);
        EXPECT_EQ(mode_of(named.path() / "models" / "active_model.txt"),
                  fs::perms::owner_read | fs::perms::owner_write);
    };
    EXPECT_EQ(voxtrel::testing::run_as_nobody(starts), "passed");
}

// The data folder, its models folder and its page storage may each be a link of the user's to a
// folder of the user's (a bigger disk): what they lead to is closed like the rest. A link that
// leads nowhere is left, and one line names it.
TEST(DataFolder, StartClosesLinkedFoldersOfTheUsersAndNamesTheRest) {
    auto starts = [] {
        TempDir dir;
        // big stands for the user's other disk: each folder in it is opened to everyone and holds
        // one file readable by others, which start-up must close through the links.
        const fs::path big = dir.path() / "big";
        for (const char* folder : {"data", "models", "webview/localstorage"}) {
            fs::create_directories(big / folder);
            fs::permissions(big / folder, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
            write_file(big / folder / "kept", "x");
            fs::permissions(big / folder / "kept", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
        }
        fs::create_directories(dir.path() / "share");
        ScopedEnv no_data("VOXTREL_DATA_DIR", nullptr);
        ScopedEnv xdg("XDG_DATA_HOME", (dir.path() / "share").c_str());
        const fs::path own = app_data_dir();
        // The data folder itself is a link, so the two links below are created inside big/data.
        fs::create_directory_symlink(big / "data", own);
        fs::create_directory_symlink(big / "models", own / "models");
        fs::create_directory_symlink(big / "webview", own / "webview");
        voxtrel::testing::LogCapture log;
        make_data_folder_private();
        // Folders reached only through links, including localstorage under the linked webview
        // folder, end owner-only.
        for (const fs::path folder : {big / "data", big / "models", big / "webview", big / "webview/localstorage"}) {
            EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
        }
        for (const fs::path file : {big / "data/kept", big / "models/kept", big / "webview/localstorage/kept"})
            EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
                << file;
        EXPECT_TRUE(log.contains("closed 2 entries under " + support::quoted_for_log((own / "models").string())))
            << log.text();

        fs::remove(own / "models");
        // The models link is replaced by one whose target does not exist; the second start must
        // leave it in place and log one line naming it.
        fs::create_directory_symlink(dir.path() / "unmounted", own / "models");
        make_data_folder_private();
        EXPECT_TRUE(log.contains("model_manager: left " + support::quoted_for_log((own / "models").string()) +
                                 " as it is: it is a link to no folder (No such file or directory)"))
            << log.text();
    };
    EXPECT_EQ(voxtrel::testing::run_as_nobody(starts), "passed");
}

TEST(DataFolder, FollowsTheEnvironment) {
    {
        ScopedEnv data("VOXTREL_DATA_DIR", "/srv/voxtrel-data");
        // A set VOXTREL_DATA_DIR is taken exactly as given, with nothing appended.
        EXPECT_EQ(app_data_dir(), fs::path("/srv/voxtrel-data"));
    }
    ScopedEnv no_data("VOXTREL_DATA_DIR", nullptr);
    {
        ScopedEnv xdg("XDG_DATA_HOME", "/home/u/data");
        // Without it, an absolute XDG_DATA_HOME gets the app's folder name appended.
        EXPECT_EQ(app_data_dir(), fs::path("/home/u/data/com.voxtrel.app"));
    }
    ScopedEnv relative_xdg("XDG_DATA_HOME", "relative/data");  // ignored: not absolute
    ScopedEnv home("HOME", "/home/someone");
    // With XDG_DATA_HOME not absolute, the folder falls back to .local/share under HOME.
    EXPECT_EQ(app_data_dir(), fs::path("/home/someone/.local/share/com.voxtrel.app"));
}

}  // namespace
}  // namespace voxtrel::model_manager::test
