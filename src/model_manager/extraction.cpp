#include "model_manager/extraction.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "model_manager/required_files.h"
#include "support/archive_entries.h"
#include "support/folder_walk.h"
#include "support/leftovers.h"
#include "support/log.h"
#include "support/private_files.h"

namespace fs = std::filesystem;

namespace voxtrel::model_manager {
namespace {

constexpr size_t kReadBlock = 64 * 1024;

// A model is a folder of a few files, perhaps one level of test recordings below; the engines open
// them by path, and a path past PATH_MAX (some 2,000 folders of one letter) cannot be opened at
// all. A deeper tree is no model, only a slow walk for every later look at the folder.
constexpr size_t kArchiveFoldersDeep = 32;

// Only the writer's own checks are added to the defaults: the entry paths are checked before
// they get here, so these refusals are the second line.
constexpr int kDiskOptions = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                             ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;

using support::archive_failed;
using support::ArchiveReader;
using support::ArchiveWriter;

// Decompressed tar data handed from the decompressing thread to the unpacking one, a few
// blocks at most: decompression is the slow half, so the writes overlap it instead of
// following it.
class Handoff {
public:
    // False when the reader has stopped listening.
    bool push(std::string block) {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [&] { return blocks_.size() < kBlocksInFlight || reader_gone_; });
        if (reader_gone_) return false;
        blocks_.push_back(std::move(block));
        ready_.notify_one();
        return true;
    }
    void finish(std::optional<std::string> error) {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
        error_ = std::move(error);
        ready_.notify_one();
    }
    // The next block; empty at the end or after an error (then `error` holds it).
    std::string pop(std::optional<std::string>& error) {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [&] { return !blocks_.empty() || finished_; });
        if (blocks_.empty()) {
            error = error_;
            return {};
        }
        std::string block = std::move(blocks_.front());
        blocks_.pop_front();
        room_.notify_one();
        return block;
    }
    void stop_reading() {
        std::lock_guard<std::mutex> lock(mutex_);
        reader_gone_ = true;
        blocks_.clear();
        room_.notify_all();
    }

private:
    static constexpr size_t kBlocksInFlight = 8;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<std::string> blocks_;
    bool finished_ = false;
    bool reader_gone_ = false;
    std::optional<std::string> error_;
};

constexpr size_t kDecompressedBlock = 1 << 20;

// Every bzip2 stream of the file, one after the other, as one run of bytes.
void decompress(int archive_fd, Handoff& handoff) {
    ArchiveReader stream(archive_read_new());
    if (!stream) return handoff.finish("out of memory");
    archive_read_support_filter_bzip2(stream.get());
    archive_read_support_format_raw(stream.get());
    archive_entry* entry = nullptr;
    if (archive_read_open_fd(stream.get(), archive_fd, kReadBlock) != ARCHIVE_OK ||
        archive_read_next_header(stream.get(), &entry) != ARCHIVE_OK)
        return handoff.finish(support::archive_error_text(stream.get()));
    if (archive_filter_code(stream.get(), 0) != ARCHIVE_FILTER_BZIP2) return handoff.finish("not a bzip2 stream");
    // What came before a damaged spot is handed on first, so the error shows where it hits.
    std::string block;
    block.reserve(kDecompressedBlock);
    for (;;) {
        const void* data = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        const int rc = archive_read_data_block(stream.get(), &data, &size, &offset);
        if (rc == ARCHIVE_OK) block.append(static_cast<const char*>(data), size);
        if (rc != ARCHIVE_OK || block.size() >= kDecompressedBlock) {
            if (!block.empty() && !handoff.push(std::move(block))) return;
            block.clear();
            block.reserve(kDecompressedBlock);
        }
        if (rc == ARCHIVE_EOF) return handoff.finish(std::nullopt);
        if (rc != ARCHIVE_OK) return handoff.finish(support::archive_error_text(stream.get()));
    }
}

struct TarSource {
    Handoff& handoff;
    std::string current;  // kept alive until the next read
};

la_ssize_t read_tar(archive* reader, void* user, const void** data) {
    auto* source = static_cast<TarSource*>(user);
    std::optional<std::string> error;
    source->current = source->handoff.pop(error);
    if (error) {
        archive_set_error(reader, EIO, "%s", error->c_str());
        return -1;
    }
    *data = source->current.data();
    return static_cast<la_ssize_t>(source->current.size());
}

constexpr support::ArchiveTexts kTexts{
    .entry_failed = "Archive entry failed: ",
    .links = "Archive contains links, refusing to extract",
    .special_files = "Archive contains special files, refusing to extract",
    .unreadable_path = "Archive path failed: the entry's path cannot be read",
    .unsafe_path = "Archive contains unsafe path: ",
    .write_failed = "Archive extraction failed: ",
};

// Unpacks every entry below the calling thread's working folder.
support::Status unpack_entries(int archive_fd, const support::UnpackLimit& limit) {
    Handoff handoff;
    std::thread decompressor([&] { decompress(archive_fd, handoff); });
    struct StopAndJoin {
        Handoff& handoff;
        std::thread& thread;
        ~StopAndJoin() {
            handoff.stop_reading();
            thread.join();
        }
    } stop_and_join{handoff, decompressor};

    ArchiveReader reader(archive_read_new());
    ArchiveWriter disk(archive_write_disk_new());
    if (!reader || !disk) return support::err("Archive read failed: out of memory");
    archive_read_support_format_tar(reader.get());
    archive_write_disk_set_options(disk.get(), kDiskOptions);
    TarSource source{handoff, {}};
    if (archive_read_open(reader.get(), &source, nullptr, read_tar, nullptr) != ARCHIVE_OK)
        return archive_failed("Archive read failed: ", reader.get());

    // A model is kept as privately as the rest of the data folder, whatever the archive says.
    const auto keep_private = [](archive_entry* entry) {
        archive_entry_set_perm(entry, archive_entry_perm(entry) & support::kOwnerRights);
    };
    return support::copy_archive_entries(reader.get(), disk.get(), kTexts, keep_private, &limit);
}

// The writer resolves entry paths against the working folder, which is process-wide; a thread
// of our own with an unshared file-system context gets a working folder of its own.
support::Status unpack_inside(int folder_fd, int archive_fd, const support::UnpackLimit& limit) {
    support::Status result = support::err("Archive extraction failed: the unpacking thread did not run");
    std::thread worker([&] {
        // The file-creation mask is part of that context too: the folders that the archive implies
        // only through its files' paths are made 0700 like the rest.
        if (::unshare(CLONE_FS) != 0 || ::fchdir(folder_fd) != 0) {
            result = support::err(std::string("Archive extraction failed: ") + std::strerror(errno));
            return;
        }
        ::umask(077);
        result = unpack_entries(archive_fd, limit);
    });
    worker.join();
    return result;
}

struct FileDescriptor {
    int fd = -1;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

struct StagingFolder {
    fs::path path;
    ~StagingFolder() {
        if (path.empty()) return;
        if (const auto removal = support::remove_tree(path); !removal.removed())
            support::log_line("model_manager: " + support::removal_failure_text(removal, path));
    }
};

std::string system_error(const char* prefix) { return std::string(prefix) + std::strerror(errno); }

}  // namespace

support::Status extract_model_archive(const fs::path& archive_path, const fs::path& target, const fs::path& expected,
                                      std::string_view engine, uint64_t catalogue_bytes) {
    const support::UnpackLimit limit{
        unpacked_limit(catalogue_bytes),
        "Archive unpacks to more than " + std::to_string(unpacked_limit(catalogue_bytes)) +
            " bytes, four times the model's download size; refusing to extract",
        kArchiveFoldersDeep,
        "Archive nests folders more than " + std::to_string(kArchiveFoldersDeep) + " deep, refusing to extract"};
    FileDescriptor archive_file{::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (archive_file.fd < 0) return support::err(system_error("Open archive failed: "));

    // A hidden name that no catalogue file name, and so no cache artifact of a model, begins with.
    std::string pattern = (target / (".staging-" + expected.filename().string() + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return support::err(system_error("Archive extraction failed: "));
    StagingFolder staging{pattern};
    FileDescriptor staging_dir{::open(staging.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (staging_dir.fd < 0) return support::err(system_error("Archive extraction failed: "));
    // Held to the end: a start while this runs (or after it was killed) tells the two apart.
    if (!support::claim_temporary(staging_dir.fd))
        return support::err("Archive extraction failed: the staging folder was taken away");
    (void)support::claim_temporary(archive_file.fd);

    if (auto unpacked = unpack_inside(staging_dir.fd, archive_file.fd, limit); !unpacked) return unpacked;

    const fs::path staged = staging.path / expected.filename();
    struct stat st {};
    if (::lstat(staged.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return support::err("Archive extracted, but expected model directory was not found: " + expected.string());
    const auto required = required_files_for(engine);
    if (required.empty()) return validate_required_files(engine, staged);
    for (std::string_view file : required) {
        if (::stat((staged / std::string(file)).c_str(), &st) != 0)
            return support::err("Missing Sherpa model file: " + (expected / std::string(file)).string());
    }

    // An older folder (a partial model: a complete one is never downloaded again) goes aside
    // first, since a folder cannot be renamed over a non-empty one.
    const fs::path previous = staging.path / ".previous";
    const bool had_previous = ::lstat(expected.c_str(), &st) == 0;
    if (had_previous && ::rename(expected.c_str(), previous.c_str()) != 0)
        return support::err(system_error("Archive extraction failed: "));
    if (::rename(staged.c_str(), expected.c_str()) != 0) {
        auto error = support::err(system_error("Archive extraction failed: "));
        if (had_previous) ::rename(previous.c_str(), expected.c_str());
        return error;
    }
    ::unlink(archive_path.c_str());  // a failure leaves a stray temporary, nothing worse
    return {};
}

}  // namespace voxtrel::model_manager
