#pragma once
// One-line setting files: one bare value, read trimmed of white space, written whole.
//
// A reader never blocks and reads only regular files (links are followed): a FIFO, a folder, a
// device, a file it may not open, a link loop or a link that leads nowhere counts as absent and
// is logged once per read, naming the file. A writer never writes through the old name: it
// writes a new file beside it, flushes it to disk and renames it over the old name, so a link
// there is replaced (nothing outside is touched) and a crash never leaves half a value.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.h"

namespace voxtrel::support {

// Longer files are no setting file of ours (and are not read into memory).
inline constexpr size_t kMaxSettingFileBytes = 64 * 1024;

// The trimmed contents, or nothing when the file is missing or cannot be used (then one line
// "<log_tag>: setting file \"<path>\" counts as absent: <reason>" is logged; a plain missing
// file is not logged). Text that is not UTF-8 cannot be used either.
std::optional<std::string> read_setting_file(const std::filesystem::path& path, std::string_view log_tag);

// Replaces the file by one holding exactly `text`, private to the user (0600). On failure the
// old file stays as it was, no temporary is left behind, and the error is the system's reason.
Status write_setting_file(const std::filesystem::path& path, std::string_view text);

// Removes the file (a link there is removed, not its target); a missing file is success. A
// folder in its place is not removed.
Status remove_setting_file(const std::filesystem::path& path);

}  // namespace voxtrel::support
