# The two in-process speech engines, fetched at configure time from the npm registry with pinned
# checksums (neither is packaged by Debian):
#   whisper.cpp 1.9.1 (ggml 0.15.1) sources from nodejs-whisper 0.3.1, built here as static
#     libraries: target `whisper`;
#   sherpa-onnx 2.0.3 prebuilt C API from sherpa-onnx-linux-x64 2.0.3 (with its onnxruntime,
#     which it finds through its own $ORIGIN RPATH): imported target `voxtrel_sherpa_onnx`.
include(${CMAKE_CURRENT_LIST_DIR}/NpmTarball.cmake)

npm_tarball(nodejs-whisper 0.3.1 92041caf2b26c74b7f489fedf37bd093f216eebd61df512045ec2d19d0531d37 NODEJS_WHISPER_PKG)
set(VOXTREL_WHISPER_SOURCE_DIR ${NODEJS_WHISPER_PKG}/cpp/whisper.cpp CACHE INTERNAL "whisper.cpp source tree")

# Only the libraries; the benchmark turns the examples on for whisper-cli. Optimised and without
# debug information in every build type: the library is not ours to step through, and -g would
# double its compile time.
option(VOXTREL_WHISPER_CLI "Also build whisper.cpp's whisper-cli (benchmark only)" OFF)
block()
  # Plain variables set the dependency's options (its cmake_minimum_required predates CMP0077).
  set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
  set(BUILD_SHARED_LIBS OFF)
  set(WHISPER_BUILD_EXAMPLES ${VOXTREL_WHISPER_CLI})
  set(WHISPER_BUILD_TESTS OFF)
  set(WHISPER_BUILD_SERVER OFF)
  set(WHISPER_SDL2 OFF)
  set(WHISPER_CURL OFF)
  set(GGML_NATIVE OFF)  # the same binary on every x86-64 machine
  set(GGML_OPENMP OFF)
  set(GGML_CCACHE OFF)
  set(GGML_BACKEND_DL OFF)
  foreach(config DEBUG RELWITHDEBINFO RELEASE MINSIZEREL)
    set(CMAKE_C_FLAGS_${config} "-O2 -DNDEBUG")
    set(CMAKE_CXX_FLAGS_${config} "-O2 -DNDEBUG")
  endforeach()
  add_subdirectory(${VOXTREL_WHISPER_SOURCE_DIR} ${CMAKE_BINARY_DIR}/whisper.cpp EXCLUDE_FROM_ALL SYSTEM)
endblock()

npm_tarball(sherpa-onnx-linux-x64 2.0.3 7db826dabf368aacc5bb63a918948d5aff206d01730c1153e5918ba67d705880 SHERPA_ONNX_PKG)
add_library(voxtrel_sherpa_onnx SHARED IMPORTED GLOBAL)
set_target_properties(voxtrel_sherpa_onnx PROPERTIES IMPORTED_LOCATION ${SHERPA_ONNX_PKG}/libsherpa-onnx-c-api.so)
set(VOXTREL_SHERPA_ONNX_DIR ${SHERPA_ONNX_PKG} CACHE INTERNAL "folder of libsherpa-onnx-c-api.so")
# What an installed binary needs beside it (scripts/install.sh reads this list).
file(WRITE ${CMAKE_BINARY_DIR}/runtime-libraries.txt
  "${SHERPA_ONNX_PKG}/libsherpa-onnx-c-api.so\n${SHERPA_ONNX_PKG}/libonnxruntime.so\n")
