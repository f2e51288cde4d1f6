#pragma once
// Unpacking a downloaded ONNX model archive (.tar.bz2) into the models folder.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace voxtrel::model_manager {

// Unpacks `archive` into a fresh staging folder inside `target`, accepting only regular files
// and folders on safe relative paths, requires the folder named like `expected` with every file
// the ONNX family `engine` needs, then moves it to `expected` (replacing what was there) and
// removes the archive. On failure nothing changes in `target` but the archive, which the caller
// removes; the staging folder is removed on every path. The archive may unpack to at most
// unpacked_limit(catalogue_bytes) bytes of file data (`catalogue_bytes`: the entry's size, that
// of the archive). Blocking: run it on the blocking pool.
support::Status extract_model_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                                      const std::filesystem::path& expected, std::string_view engine,
                                      uint64_t catalogue_bytes);

// ONNX weights hardly compress, so a model unpacks to little more than its archive; four times
// the catalogue figure leaves room for any real one and stops a bomb long before the disk fills.
inline uint64_t unpacked_limit(uint64_t catalogue_bytes) { return catalogue_bytes * 4; }

}  // namespace voxtrel::model_manager
