#pragma once
// Unpacking archives to disk under the rules every unpacking of ours keeps: regular files and
// folders only, on relative paths that stay inside the folder being unpacked into. Header-only,
// so only the modules that unpack link libarchive.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/result.h"

namespace voxtrel::support {

struct ArchiveReaderFree {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriterFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReaderFree>;
using ArchiveWriter = std::unique_ptr<archive, ArchiveWriterFree>;

inline std::string archive_error_text(archive* a) {
    const char* text = archive_error_string(a);
    return text && *text ? text : "unknown error";
}

inline Error archive_failed(std::string_view prefix, archive* a) {
    return err(std::string(prefix) + archive_error_text(a));
}

// A leading "/" or a ".." component anywhere could reach outside the folder being unpacked into;
// an empty path would stand for that folder itself.
inline bool archive_path_leaves_folder(std::string_view path) {
    if (path.empty() || path.front() == '/') return true;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// What the refusals and failures say: each unpacking names its own kind of archive.
struct ArchiveTexts {
    std::string_view entry_failed;     // reading an entry's header failed (followed by libarchive's text)
    std::string_view links;            // the archive holds a link
    std::string_view special_files;    // the archive holds a device, pipe or socket
    std::string_view unreadable_path;  // an entry's path cannot be read
    std::string_view unsafe_path;      // followed by the entry's path
    std::string_view write_failed;     // reading or writing data failed (followed by libarchive's text)
};

// How many folders deep `path` lies: its names but "." and empty ones, less the last.
inline size_t archive_path_depth(std::string_view path) {
    size_t names = 0;
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") ++names;
        start = end + 1;
    }
    return names > 0 ? names - 1 : 0;
}

// A bound on the bytes of file data an archive may unpack to, and the refusal past it; and, when
// `folders_deep` is not 0, a bound on how deep its entries may lie, and that refusal.
struct UnpackLimit {
    uint64_t bytes;
    std::string refusal;
    size_t folders_deep = 0;
    std::string depth_refusal;
};

// Copies every entry from `reader` through `disk`, refusing the whole archive at its first link,
// special file or unsafe path, at its first entry deeper than `limit` allows, or before its file
// data would pass `limit`. `place` may rewrite an
// accepted entry (its path, its permissions) before it is written. Whatever the archive says,
// folders come out at least u+rwx and files at least u+rw, so the user can always remove them.
inline Status copy_archive_entries(archive* reader, archive* disk, const ArchiveTexts& texts,
                                   const std::function<void(archive_entry*)>& place = {},
                                   const UnpackLimit* limit = nullptr) {
    uint64_t unpacked = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(reader, &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return archive_failed(texts.entry_failed, reader);

        // Hard links carry a target but may read as file type 0, so the target is what counts.
        const auto type = archive_entry_filetype(entry);
        if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) || type == AE_IFLNK)
            return err(std::string(texts.links));
        if (type != AE_IFREG && type != AE_IFDIR) return err(std::string(texts.special_files));
        const char* path = archive_entry_pathname(entry);
        if (!path) return err(std::string(texts.unreadable_path));
        if (archive_path_leaves_folder(path)) return err(std::string(texts.unsafe_path) + path);
        if (limit && limit->folders_deep && archive_path_depth(path) > limit->folders_deep)
            return err(limit->depth_refusal);
        if (place) place(entry);
        archive_entry_set_perm(entry, archive_entry_perm(entry) | (type == AE_IFDIR ? 0700 : 0600));
        // The declared size stops a bomb before its first byte lands; the count below holds
        // whatever the header says.
        if (limit && type == AE_IFREG && archive_entry_size_is_set(entry) &&
            static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)) > limit->bytes - unpacked)
            return err(limit->refusal);

        if (archive_write_header(disk, entry) < ARCHIVE_WARN) return archive_failed(texts.write_failed, disk);
        if (type == AE_IFREG) {
            for (;;) {
                const void* block = nullptr;
                size_t size = 0;
                la_int64_t offset = 0;
                rc = archive_read_data_block(reader, &block, &size, &offset);
                if (rc == ARCHIVE_EOF) break;
                if (rc < ARCHIVE_WARN) return archive_failed(texts.write_failed, reader);
                unpacked += size;
                if (limit && unpacked > limit->bytes) return err(limit->refusal);
                if (archive_write_data_block(disk, block, size, offset) < ARCHIVE_WARN)
                    return archive_failed(texts.write_failed, disk);
            }
        }
        if (archive_write_finish_entry(disk) < ARCHIVE_WARN) return archive_failed(texts.write_failed, disk);
    }
    if (archive_write_close(disk) != ARCHIVE_OK) return archive_failed(texts.write_failed, disk);
    return {};
}

}  // namespace voxtrel::support
