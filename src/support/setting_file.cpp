/*
 * Reads, replaces and removes one-value setting files. Reading goes through read_regular_file with
 * a 64 KiB cap and a UTF-8 check, and turns every unusable case into absence plus one log line.
 * Writing makes a fresh private temporary beside the target, writes and syncs it, then renames it
 * over the target.
 */
#include "support/setting_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "support/log.h"
#include "support/private_files.h"
#include "support/regular_file.h"
#include "support/unicode.h"

namespace fs = std::filesystem;

namespace voxtrel::support {

namespace {

std::string system_error(int error) { return std::strerror(error); }

Status write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t put = ::write(fd, text.data(), text.size());
        // write may take only part of the text; the rest goes out on the next turn, and an
        // interrupted call is simply retried.
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return err(system_error(errno));
        text.remove_prefix(static_cast<size_t>(put));
    }
    return {};
}

std::atomic<unsigned> temporary_counter{0};

}  // namespace

std::optional<std::string> read_setting_file(const fs::path& path, std::string_view log_tag) {
    auto bytes = read_regular_file(path, kMaxSettingFileBytes);
    std::string problem;
    if (!bytes) {
        problem = bytes.error();
    } else if (!*bytes) {
        return std::nullopt;
    } else if (!is_valid_utf8(**bytes)) {
        problem = "not UTF-8 text";
    } else {
        return std::string(trim(**bytes));
    }
    log_line(std::string(log_tag) + ": setting file " + quoted_for_log(path.string()) +
             " counts as absent: " + problem);
    return std::nullopt;
}

Status write_setting_file(const fs::path& path, std::string_view text) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // For /x/lang from process 42 the temporaries are /x/.lang.tmp-42-<n>; the pid separates
    // processes and the shared counter separates calls within one.
    const std::string stem = "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-";
    // A unique name beside the setting (so the rename stays in one file system), made anew and
    // never through a link, so what is written is a file this call just made, private to its user.
    fs::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = folder / (stem + std::to_string(temporary_counter.fetch_add(1)));
        fd = create_private_file(temporary);
        if (fd < 0 && errno != EEXIST) return err(system_error(errno));
    }
    if (fd < 0) return err(system_error(EEXIST));

    Status written = write_all(fd, text);
    // Syncing before the rename puts the new content on disk before the name points at it.
    if (written && ::fsync(fd) != 0) written = err(system_error(errno));
    if (::close(fd) != 0 && written) written = err(system_error(errno));
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = err(system_error(errno));
    // Any failure, including the rename's, removes the temporary so none is left behind.
    if (!written) ::unlink(temporary.c_str());
    return written;
}

Status remove_setting_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return err(system_error(errno));
    return {};
}

}  // namespace voxtrel::support
