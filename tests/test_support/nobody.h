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

// This process becomes the user and group `uid` (of the same number), with no other groups:
// only root can, unless it is that user already. Empty when done; else the system's text.
// Irreversible: call it in a child process.
inline std::string become_user(uid_t uid) {
    if (::geteuid() == uid) return "";
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
        return "could not become the user " + std::to_string(uid) + ": " + std::strerror(errno);
    return "";
}
// Under root: become_user(kNobody); an ordinary user stays who it is.
inline std::string become_nobody() { return ::geteuid() == 0 ? become_user(kNobody) : ""; }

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
