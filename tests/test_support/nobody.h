#pragma once
// The unprivileged user that a suite run by root becomes for the parts that concern files, modes,
// /proc, signals or child processes: only without root's rights does the kernel refuse what it
// refuses an ordinary user. A suite already run by an ordinary user stays that user.
#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace voxtrel::testing {

inline constexpr uid_t kNobody = 65534;  // the user and the group nobody

// Under root: this process becomes the user and group nobody, with no other groups. Empty when
// done (or nothing to do); else the system's text. Irreversible: call it in a child process.
inline std::string become_nobody() {
    if (::geteuid() != 0) return "";
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
        return std::string("could not become the user nobody: ") + std::strerror(errno);
    return "";
}

// Under root: `path` and everything below it become nobody's, links themselves and not what
// they name. Empty when done; else what failed.
inline std::string give_to_nobody(const std::filesystem::path& path) {
    if (::geteuid() != 0) return "";
    std::error_code error;
    if (std::filesystem::is_directory(std::filesystem::symlink_status(path)))
        for (const auto& entry : std::filesystem::recursive_directory_iterator(path, error))
            if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0)
                return entry.path().string() + ": " + std::strerror(errno);
    if (error) return path.string() + ": " + error.message();
    if (::lchown(path.c_str(), kNobody, kNobody) != 0) return path.string() + ": " + std::strerror(errno);
    return "";
}

}  // namespace voxtrel::testing
