#pragma once
// The scores of ggml's CPU variants (libggml-cpu-<variant>.so): how well each fits this CPU, 0 for
// not at all. A variant is opened and asked in the helper program voxtrel-cpu-scorer
// (cpu_scorer.c), never in this process: one whose contents are damaged behind intact headers
// crashes or hangs the loader, and that must cost the variant, not the app. What a file answered
// is remembered for that very file (device, inode, size, modification time) on this CPU: in
// memory for the process, and in the file named by remember_cpu_variant_scores_in (whisper_engine.h).
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/result.h"

namespace voxtrel::whisper_engine {

struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t modified_s = 0;
    int64_t modified_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct CpuVariant {
    std::filesystem::path library;
    FileIdentity identity;  // of the file as it was checked
};

// One scoring's limits: a variant that gives no line within `per_variant` of the one before is
// stopped and skipped, and the rest go on; no variant is asked after `overall` from the start.
struct ScoringLimits {
    std::chrono::milliseconds per_variant{2000};
    std::chrono::milliseconds overall{10000};
};
// Longest line the scorer may answer; a longer one ends it, and costs the variant it was asking.
inline constexpr size_t kMaxScorerLine = 256;

// Each variant's score, or why it has none ("its scorer crashed (Segmentation fault)", "its
// scorer gave no answer within 2.0 s and was stopped", ...), in the order given. `base_library`
// is libggml-base, which the scorer opens first. The variants not remembered are asked in one
// run of the scorer (a crash or hang in one starts it again for those after it), and the run
// is logged: "whisper: CPU variants scored: {n} in {ms} ms".
std::vector<support::Result<int>> cpu_variant_scores(const std::filesystem::path& base_library,
                                                     const std::vector<CpuVariant>& variants,
                                                     const ScoringLimits& limits = {});

// A text that differs between CPUs whose variants would score differently: from the processor's
// vendor, model and feature flags (/proc/cpuinfo). Empty when they cannot be read.
std::string cpu_identity();

}  // namespace voxtrel::whisper_engine
