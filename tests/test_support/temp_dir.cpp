/*
 * Implements the shared test helpers: substring matching and counting, a temporary folder removed
 * on destruction, screenshot paths, log capture into a temporary file, scoped environment
 * variables, and a shell command runner whose output is trimmed.
 */
#include "test_support/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/log.h"
#include "test_support/spawn.h"

namespace voxtrel::testing {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

size_t count(std::string_view text, std::string_view part) {
    // With an empty part, find would return the same position on every step and the loop would
    // never advance.
    if (part.empty()) return 0;
    size_t n = 0;
    // Each new search starts after the end of the last match, so matches never overlap;
    // count("aaaa", "aa") is 2.
    for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "voxtrel-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside the string's own buffer and returns null on failure; in
    // that case path_ keeps the template, and no folder exists there.
    char* made = mkdtemp(tmpl.data());
    path_ = made ? made : tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string screenshot_path(const std::string& name) {
    const char* given = std::getenv("VOXTREL_ARTIFACTS_DIR");
    const std::filesystem::path folder =
        given && *given ? std::filesystem::path(given) : std::filesystem::temp_directory_path() / "voxtrel-artifacts";
    std::filesystem::create_directories(folder);
    const std::string path = (folder / name).string();
    std::printf("screenshot: %s\n", path.c_str());
    std::fflush(stdout);
    return path;
}

LogCapture::LogCapture() {
    path_ = (std::filesystem::temp_directory_path() / "voxtrel-log-XXXXXX").string();
    // mkstemp creates the file and replaces XXXXXX in path_. text() reopens the file by that path,
    // so it sees everything written so far.
    fd_ = mkstemp(path_.data());
    support::set_log_fd(fd_);
}

LogCapture::~LogCapture() {
    // The log is detached before its descriptor is closed, so no write lands on a closed or reused
    // descriptor.
    support::set_log_fd(-1);
    ::close(fd_);
    ::unlink(path_.c_str());
}

std::string LogCapture::text() {
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, because setenv may invalidate the pointer getenv
    // returned.
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
}

std::string command_output(const std::string& command) {
    std::string out;
    try {
        out = run({"/bin/sh", "-c", command}).out;
    } catch (const std::exception&) {
        // If run throws, the answer is an empty string.
        return out;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

bool desktop_available() { return std::getenv("DISPLAY") && std::getenv("XDG_RUNTIME_DIR"); }

}  // namespace voxtrel::testing
