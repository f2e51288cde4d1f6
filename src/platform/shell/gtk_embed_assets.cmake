# cmake -DDIST=<built page folder> -DOUT=<file.cpp> -P gtk_embed_assets.cmake
# Writes a C++ source holding every file of the built page as a byte array, with a lookup by
# absolute path (see gtk_assets.h).
if(NOT EXISTS "${DIST}/index.html")
  message(FATAL_ERROR "The web page is not built (${DIST}/index.html is missing): "
    "its build step failed, see the output above.")
endif()
file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
set(arrays "")
set(rows "")
set(i 0)
foreach(f IN LISTS files)
  if(f MATCHES "[\"\\\\]")
    message(FATAL_ERROR "built page: unsupported file name ${f}")
  endif()
  file(READ "${DIST}/${f}" hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  # 32 bytes a line keeps the generated file readable for the compiler's diagnostics.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "alignas(16) const unsigned char a${i}[] = {\n${bytes}0};\n")
  string(APPEND rows "    {\"/${f}\", a${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from the built page by gtk_embed_assets.cmake; do not edit.
#include \"platform/shell/gtk_assets.h\"

namespace voxtrel::web_assets {
namespace {
${arrays}
const platform::Asset kAssets[] = {
${rows}};
}  // namespace

const platform::Asset* find(std::string_view path) {
    for (const auto& asset : kAssets)
        if (asset.path == path) return &asset;
    return nullptr;
}

}  // namespace voxtrel::web_assets
")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
file(REMOVE "${OUT}.tmp")
