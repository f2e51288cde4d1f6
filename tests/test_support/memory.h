#pragma once
// The test process's own resident memory, from /proc/self/status, with its peak reset so that a
// step's peak can be told from earlier ones.
#include <cstdint>
#include <fstream>
#include <string>

namespace voxtrel::testing {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM", "RssAnon"), or -1.
inline int64_t status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
    return -1;
}

// How many times its final size a buffer that grew by doubling can hold at its peak: the last
// copy beside the one before it. AddressSanitizer keeps freed blocks in quarantine, so there
// every earlier copy is still resident as well.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int64_t kGrownBufferPeakFactor = 4;
#else
inline constexpr int64_t kGrownBufferPeakFactor = 2;
#endif

// Starts VmHWM afresh at the current VmRSS.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace voxtrel::testing
