# The standard and JSON headers that nearly every file includes take longer to parse than most of
# our files take to compile: they are compiled once for all modules (src/) and once more for the
# tests (tests/). A macro defined when they were compiled and not where they are used, or the other
# way round, makes the compiler skip them: so they are compiled in a target of their own, and the one
# definition that pkg-config brings to some targets (_REENTRANT, which glibc ignores) is given to all.
set(VOXTREL_COMMON_HEADERS <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <string> <string_view> <thread>
  <vector> <nlohmann/json.hpp>)
function(voxtrel_precompiled_headers target)  # the target that compiles them (its source: empty)
  add_library(${target} OBJECT ${PROJECT_SOURCE_DIR}/src/precompiled.cpp)
  target_compile_definitions(${target} PRIVATE _REENTRANT)
  target_precompile_headers(${target} PRIVATE ${ARGN})
endfunction()
function(voxtrel_use_precompiled_headers target from)
  target_precompile_headers(${target} REUSE_FROM ${from})
  target_compile_definitions(${target} PRIVATE _REENTRANT)
endfunction()
