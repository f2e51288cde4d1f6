#pragma once
// The built page (<build>/web-dist), compiled into the binary by gtk_embed_assets.cmake. Only the
// application executable and the shell's own tests link the generated table.
#include <string_view>

#include "platform/shell/gtk_shell.h"

namespace voxtrel::web_assets {

// The asset at an absolute path ("/index.html"); null when the page has no such file.
const platform::Asset* find(std::string_view path);

}  // namespace voxtrel::web_assets
