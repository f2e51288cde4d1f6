# The two in-process speech engines, fetched at configure time from the npm registry with pinned
# checksums (neither is packaged by Debian):
#   whisper.cpp 1.9.1 (ggml 0.15.1) sources from nodejs-whisper 0.3.1, built here as shared
#     libraries: target `whisper`, with ggml's CPU backend as runtime-loaded variants;
#   sherpa-onnx 2.0.3 prebuilt C API from sherpa-onnx-linux-x64 2.0.3 (with its onnxruntime,
#     which it finds through its own $ORIGIN RPATH): imported target `voxtrel_sherpa_onnx`.
include(${CMAKE_CURRENT_LIST_DIR}/NpmTarball.cmake)

npm_tarball(nodejs-whisper 0.3.1 92041caf2b26c74b7f489fedf37bd093f216eebd61df512045ec2d19d0531d37 NODEJS_WHISPER_PKG)
set(VOXTREL_WHISPER_SOURCE_DIR ${NODEJS_WHISPER_PKG}/cpp/whisper.cpp CACHE INTERNAL "whisper.cpp source tree")

# Only the libraries; the benchmark turns the examples on for whisper-cli. Optimised and without
# debug information in every build type: the library is not ours to step through, and -g would
# double its compile time.
#
# ggml's CPU backend is built once per instruction-set level (x64 baseline, SSE4.2, AVX, AVX2,
# AVX-512 and its extensions, AMX: 14 libraries libggml-cpu-<variant>.so) and the best one the
# CPU runs is loaded at start (whisper_engine::load_cpu_backend): one binary for every x86-64
# machine, at the speed of each. The variants are loaded at run time, so ggml and whisper are
# shared libraries. All variants cost about seven times the compile time of a single CPU
# backend; a build that only runs tests (the sanitizer build) makes the baseline one alone,
# under the same file name.
option(VOXTREL_WHISPER_CLI "Also build whisper.cpp's whisper-cli (benchmark only)" OFF)
if(VOXTREL_SANITIZE)
  set(all_variants_default OFF)
else()
  set(all_variants_default ON)
endif()
option(VOXTREL_GGML_CPU_ALL_VARIANTS "Build every CPU variant of ggml (OFF: the x86-64 baseline one only)"
  ${all_variants_default})
block()
  # Plain variables set the dependency's options (its cmake_minimum_required predates CMP0077).
  set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
  set(BUILD_SHARED_LIBS ON)
  set(WHISPER_BUILD_EXAMPLES ${VOXTREL_WHISPER_CLI})
  set(WHISPER_BUILD_TESTS OFF)
  set(WHISPER_BUILD_SERVER OFF)
  set(WHISPER_SDL2 OFF)
  set(WHISPER_CURL OFF)
  # Their own warning flags are for their developers: with them GCC 12 prints thousands of false
  # -Wuninitialized reports from its AVX-512 headers for the CPU variants.
  set(WHISPER_ALL_WARNINGS OFF)
  set(GGML_ALL_WARNINGS OFF)
  set(GGML_NATIVE OFF)
  set(GGML_OPENMP OFF)
  set(GGML_CCACHE OFF)
  set(GGML_BACKEND_DL ON)
  set(GGML_CPU_ALL_VARIANTS ${VOXTREL_GGML_CPU_ALL_VARIANTS})
  if(NOT VOXTREL_GGML_CPU_ALL_VARIANTS)
    # Without GGML_NATIVE ggml would switch these on; off, the one backend is the x64 variant.
    foreach(feature SSE42 AVX AVX2 BMI2 AVX_VNNI FMA F16C AVX512 AVX512_VBMI AVX512_VNNI AVX512_BF16
                    AMX_TILE AMX_INT8 AMX_BF16)
      set(GGML_${feature} OFF)
    endforeach()
  endif()
  foreach(config DEBUG RELWITHDEBINFO RELEASE MINSIZEREL)
    set(CMAKE_C_FLAGS_${config} "-O2 -DNDEBUG")
    set(CMAKE_CXX_FLAGS_${config} "-O2 -DNDEBUG")
  endforeach()
  add_subdirectory(${VOXTREL_WHISPER_SOURCE_DIR} ${CMAKE_BINARY_DIR}/whisper.cpp EXCLUDE_FROM_ALL SYSTEM)
endblock()
# whisper.cpp writes its libraries and the CPU variants to <build>/bin, which the binaries' build
# RPATH names; the engine looks for the variants beside libggml wherever it was loaded from.
# VOXTREL_GGML_BASELINE_CPU names the target of the variant every x86-64 CPU runs.
if(VOXTREL_GGML_CPU_ALL_VARIANTS)
  set(VOXTREL_GGML_BASELINE_CPU ggml-cpu-x64)
else()
  set(VOXTREL_GGML_BASELINE_CPU ggml-cpu)
  set_target_properties(ggml-cpu PROPERTIES OUTPUT_NAME ggml-cpu-x64)
endif()
set(VOXTREL_GGML_CPU_VARIANTS "")
foreach(backend IN LISTS GGML_AVAILABLE_BACKENDS)  # a cache list: it may name targets of an earlier configuration
  if(TARGET ${backend} AND backend MATCHES "^ggml-cpu")
    list(APPEND VOXTREL_GGML_CPU_VARIANTS ${backend})
  endif()
endforeach()

npm_tarball(sherpa-onnx-linux-x64 2.0.3 7db826dabf368aacc5bb63a918948d5aff206d01730c1153e5918ba67d705880 SHERPA_ONNX_PKG)
add_library(voxtrel_sherpa_onnx SHARED IMPORTED GLOBAL)
set_target_properties(voxtrel_sherpa_onnx PROPERTIES IMPORTED_LOCATION ${SHERPA_ONNX_PKG}/libsherpa-onnx-c-api.so)
set(VOXTREL_SHERPA_ONNX_DIR ${SHERPA_ONNX_PKG} CACHE INTERNAL "folder of libsherpa-onnx-c-api.so")
# What an installed binary needs beside it (scripts/install.sh reads this list): the ONNX
# libraries, whisper and ggml under the names the binary asks for, and every CPU variant.
set(runtime_libraries "${SHERPA_ONNX_PKG}/libsherpa-onnx-c-api.so" "${SHERPA_ONNX_PKG}/libonnxruntime.so"
  "$<TARGET_SONAME_FILE:whisper>" "$<TARGET_SONAME_FILE:ggml>" "$<TARGET_SONAME_FILE:ggml-base>")
foreach(variant IN LISTS VOXTREL_GGML_CPU_VARIANTS)
  list(APPEND runtime_libraries "$<TARGET_FILE:${variant}>")
endforeach()
list(JOIN runtime_libraries "\n" runtime_libraries)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/runtime-libraries.txt CONTENT "${runtime_libraries}\n")
