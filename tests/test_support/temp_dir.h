#pragma once
// Helpers shared by the tests.
#include <filesystem>
#include <string>
#include <string_view>

namespace voxtrel::testing {

// A fresh folder in the temporary folder (TMPDIR, else /tmp), removed with its contents when the
// object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Where a desktop test leaves screenshot `name` (a file name) for a person to look at, announced
// on standard output: in VOXTREL_ARTIFACTS_DIR when set, else in voxtrel-artifacts under the
// temporary folder (TMPDIR). Not the build tree: whoever runs the tests may not own it.
std::string screenshot_path(const std::string& name);

// Whether `text` contains `part`, and how many times (matches do not overlap).
bool contains(std::string_view text, std::string_view part);
size_t count(std::string_view text, std::string_view part);

// Captures what the log writes while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string text();  // everything logged so far
    bool contains(std::string_view part) { return testing::contains(text(), part); }
    size_t count(std::string_view part) { return testing::count(text(), part); }

private:
    int fd_;
    std::string path_;
};

// Sets an environment variable for the object's lifetime (unset when value is null).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();

private:
    std::string name_;
    bool had_;
    std::string old_;
};

// Runs `command` through /bin/sh (test fixtures only) and gives its standard output without
// trailing line ends and blanks.
std::string command_output(const std::string& command);

// True when the headless desktop (X server, session bus, PulseAudio) is reachable.
bool desktop_available();

}  // namespace voxtrel::testing
