#pragma once
// Types a text into the focused application: the whole text goes on the clipboard, a synthetic
// Ctrl+V pastes it, and the user's previous clipboard is put back afterwards.
#include <string>

#include "support/result.h"

namespace voxtrel::text_injection {

// Replaces the clipboard contents with `text` (no paste, no restore, no lock). Error:
// "Failed to copy text to clipboard".
support::Status copy_text_to_clipboard(const std::string& text);

// Saves the clipboard, sets `text`, sends Ctrl+V to the focused window, waits 500 ms and restores
// the saved clipboard (only while the clipboard still holds our text: a copy the user made in the
// meantime is kept). Blocks about 540 ms; callable from any thread, the GTK main thread included.
// Injections never overlap (INJECT_LOCK). The error texts are the user-facing ones
// ("Failed to copy text to clipboard", "Failed to create event source", ...).
support::Status inject_text(const std::string& text);

}  // namespace voxtrel::text_injection
