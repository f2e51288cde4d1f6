#pragma once
// The structure of a ggml whisper model file, walked before whisper.cpp reads it: its loader
// trusts every count and size in the file, so a damaged one makes it write past its buffers,
// abort, or allocate and loop without end. The walk reads the headers only and seeks past the
// weights.
#include "support/regular_file.h"
#include "support/result.h"

namespace voxtrel::whisper_engine {

// Success when whisper.cpp can read `file` as a model without harm; the error names the first
// thing that is wrong (for "Failed to load whisper model: <error>").
support::Status check_model_file(const support::RegularFile& file);

}  // namespace voxtrel::whisper_engine
