// The four setting files of the models folder (the two model choices, the microphone and the
// mute switch) with something other than a plain file in their place: each read answers as for
// a missing file, promptly, with one line naming the file; each write replaces the name and
// leaves whatever it pointed at untouched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>

#include "audio_stream/audio_stream.h"
#include "audio_stream/microphone.h"
#include "model_manager/models_folder.h"
#include "test_support/temp_dir.h"

namespace voxtrel::audio_stream {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using voxtrel::testing::LogCapture;
using voxtrel::testing::ScopedEnv;
using voxtrel::testing::TempDir;

void put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Setting {
    std::string file;
    std::string tag;
    std::function<std::string()> read;  // the answer, as text
    std::string missing_answer;         // with nothing on disk (and no model installed)
    std::string outside_value;          // what a linked outside file holds
    std::string outside_answer;         // the answer read through that link
    std::function<void()> write;
    std::string written;  // the file's content after the write
};

std::string mic_answer() {
    auto mic = get_selected_mic();
    return mic ? *mic : "<none>";
}

const Setting kSettings[] = {
    {"active_model.txt", "model_manager", [] { return model_manager::get_active_model_id(); }, "stt-whisperkit", "base",
     "stt-whisperkit", [] { (void)model_manager::get_active_model_id(); }, "stt-whisperkit"},
    {"active_formatting_model.txt", "model_manager", [] { return model_manager::get_active_formatting_model_id(); },
     "fmt-apple", "fmt-outside", "fmt-outside", [] { model_manager::set_active_formatting_model_id("fmt-large"); },
     "fmt-large"},
    {"selected_microphone.txt", "audio_stream", mic_answer, "<none>", "Outside Mic\n", "Outside Mic",
     [] { set_selected_mic("Desk Mic"); }, "Desk Mic"},
    {std::string(kMuteSettingFile), "audio_stream",
     [] { return std::string(get_mute_system_audio_while_recording() ? "on" : "off"); }, "off", "1", "on",
     [] { (void)set_mute_system_audio_during_recording(true); }, "1"},
};

enum class Kind { fifo, folder, unreadable, link_loop, dangling_link, outside_link };

class SettingFiles : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv env{"VOXTREL_DATA_DIR", dir.str().c_str()};
    fs::path models = dir.path() / "models";
    fs::path outside = dir.path() / "outside.txt";

    void SetUp() override { fs::create_directories(models); }
    void TearDown() override { set_selected_mic(std::nullopt); }

    // Puts `kind` in the place of models/<file>, with nothing else left from an earlier case.
    void make(Kind kind, const Setting& s) {
        set_selected_mic(std::nullopt);  // memory empty: the file decides
        fs::remove_all(models);
        fs::create_directories(models);
        fs::remove(outside);
        const fs::path file = models / s.file;
        switch (kind) {
            case Kind::fifo:
                ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
                break;
            case Kind::folder:
                fs::create_directory(file);
                break;
            case Kind::unreadable:
                if (::geteuid() == 0) {
                    // Root reads whatever the permission bits say; a path through a file fails for anyone.
                    put(dir.path() / "plain", "x");
                    fs::create_symlink(dir.path() / "plain" / "inner", file);
                } else {
                    put(file, s.outside_value);
                    fs::permissions(file, fs::perms::none);
                }
                break;
            case Kind::link_loop:
                fs::create_symlink(file, file);
                break;
            case Kind::dangling_link:
                fs::create_symlink(outside, file);
                break;
            case Kind::outside_link:
                put(outside, s.outside_value);
                fs::create_symlink(outside, file);
                break;
        }
    }

    // Runs `work` on another thread and tells whether it ended within a few seconds. Work stuck
    // on a FIFO fails the test instead of hanging it: the FIFO's other ends are opened until it
    // lets go.
    bool runs_promptly(const Setting& s, const std::function<void()>& work) {
        auto done = std::async(std::launch::async, work);
        if (done.wait_for(5s) == std::future_status::ready) return true;
        std::signal(SIGPIPE, SIG_IGN);  // a released writer finds no reader
        const fs::path file = models / s.file;
        while (done.wait_for(100ms) != std::future_status::ready) {
            for (int flags : {O_RDONLY | O_NONBLOCK, O_WRONLY | O_NONBLOCK})
                if (int fd = ::open(file.c_str(), flags); fd >= 0) ::close(fd);
        }
        return false;
    }

    std::vector<std::string> names_in_models() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(models)) names.push_back(entry.path().filename().string());
        return names;
    }
};

const struct {
    const char* name;
    Kind kind;
} kCases[] = {
    {"FIFO", Kind::fifo},
    {"folder", Kind::folder},
    {"unreadable", Kind::unreadable},
    {"link loop", Kind::link_loop},
    {"dangling link", Kind::dangling_link},
    {"link to an outside file", Kind::outside_link},
};

TEST_F(SettingFiles, ReadsAnswerAsForAMissingFilePromptlyAndSaySo) {
    for (const auto& s : kSettings) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(s.file + ": " + c.name);
            make(c.kind, s);
            LogCapture log;
            std::string answer;
            ASSERT_TRUE(runs_promptly(s, [&] { answer = s.read(); })) << "the read blocked";
            const std::string named =
                s.tag + ": setting file \"" + (models / s.file).string() + "\" counts as absent: ";
            const std::string text = log.text();
            if (c.kind == Kind::outside_link) {
                EXPECT_EQ(answer, s.outside_answer);  // reads follow links
                EXPECT_EQ(text.find(named), std::string::npos) << text;
                EXPECT_EQ(bytes_of(outside), s.outside_value);  // a correcting write did not go through
            } else {
                EXPECT_EQ(answer, s.missing_answer);
                size_t lines = 0;
                for (size_t at = text.find(named); at != std::string::npos; at = text.find(named, at + 1)) ++lines;
                EXPECT_EQ(lines, 1u) << text;
            }
        }
    }
}

TEST_F(SettingFiles, WritesReplaceTheNameAndTouchNothingOutside) {
    for (const auto& s : kSettings) {
        for (const auto& c : kCases) {
            SCOPED_TRACE(s.file + ": " + c.name);
            make(c.kind, s);
            const fs::path file = models / s.file;
            ASSERT_TRUE(runs_promptly(s, s.write)) << "the write blocked";
            if (c.kind == Kind::folder) {
                EXPECT_TRUE(fs::is_directory(fs::symlink_status(file)));  // cannot be replaced; ignored
            } else {
                const bool regular = fs::is_regular_file(fs::symlink_status(file));
                EXPECT_TRUE(regular);
                if (regular) {
                    EXPECT_EQ(bytes_of(file), s.written);  // never read from a FIFO here
                }
            }
            if (c.kind == Kind::outside_link) {
                EXPECT_EQ(bytes_of(outside), s.outside_value);
            } else {
                EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
            }
            EXPECT_EQ(names_in_models(), std::vector<std::string>{s.file});  // no temporary left
        }
    }
    // The mute switch is the one writer that reports: the page puts its switch back.
    make(Kind::folder, kSettings[3]);
    auto saved = set_mute_system_audio_during_recording(true);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Failed to save audio mute setting: Is a directory");
}

}  // namespace
}  // namespace voxtrel::audio_stream
