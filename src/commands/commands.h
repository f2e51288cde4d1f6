#pragma once
// Small commands of the app shell: the page's log line, microphone permission and probe, recent
// transcripts, windows and external links.
#include <string_view>

namespace voxtrel::commands {

// Logs "FRONTEND: <message>".
void frontend_log(std::string_view message);

}  // namespace voxtrel::commands
