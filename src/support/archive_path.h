#pragma once
// Entry paths from archives we unpack: a leading "/" or a ".." component anywhere could reach
// outside the folder being unpacked into.
#include <string_view>

namespace voxtrel::support {

inline bool archive_path_leaves_folder(std::string_view path) {
    if (!path.empty() && path.front() == '/') return true;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace voxtrel::support
