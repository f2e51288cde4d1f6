#pragma once
// ggml's CPU variants are shared libraries the engine loads by the folder. The dynamic loader maps
// each segment by the sizes its headers state: a file cut short is mapped past its end, and the
// first touch of the missing part ends the process with SIGBUS, with no word of which file it was.
#include "support/regular_file.h"
#include "support/result.h"

namespace voxtrel::whisper_engine {

// Success when `file` is a 64-bit little-endian ELF shared object whose program headers, every
// segment's file contents and its section header table lie inside the file; the error names the
// first part that does not fit ("cut short: the file has N bytes; segment 2 (loadable) takes bytes
// up to M").
support::Status check_library_file(const support::RegularFile& file);

}  // namespace voxtrel::whisper_engine
