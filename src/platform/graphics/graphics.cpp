/*
 * Provides the process-wide Graphics source and turns its GL renderer answer, together with the
 * user's VOXTREL_DRAWING_PATH value, into a drawing path and a reason for the log line. When the
 * value is "software" or "default", the start and the query both skip the source, so no driver is
 * touched. Otherwise start_webview_drawing_check lets the source begin its question early, and
 * webview_drawing_path then takes that answer through choose_drawing_path.
 */
#include "platform/graphics/graphics.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/layer_slot.h"

namespace voxtrel::platform {
namespace {
constinit LayerSlot<Graphics> slot([] { return make_egl_graphics(); });

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}
}  // namespace

Graphics& graphics() { return slot.get(); }
void set_graphics(std::shared_ptr<Graphics> replacement) { slot.set(std::move(replacement)); }

// Matches case-insensitively anywhere in the text: "llvmpipe (LLVM 15.0.6, 256 bits)" is true and
// "Mesa Intel(R) UHD Graphics 620" is false.
bool is_software_renderer(std::string_view renderer) {
    const std::string text = lower(renderer);
    constexpr std::array<std::string_view, 3> kSoftware = {"llvmpipe", "softpipe", "swrast"};
    return std::any_of(kSoftware.begin(), kSoftware.end(),
                       [&](std::string_view name) { return text.find(name) != std::string::npos; });
}

DrawingPath choose_drawing_path(const support::Result<std::string>& renderer, std::string_view override_value) {
    const std::string found =
        renderer ? "GL renderer \"" + *renderer + "\"" : "no GL renderer (" + renderer.error() + ")";
    // The override wins even when the renderer is an error; the reason still records what was
    // found.
    if (override_value == "software") return {true, "VOXTREL_DRAWING_PATH=software; " + found};
    if (override_value == "default") return {false, "VOXTREL_DRAWING_PATH=default; " + found};
    // Where to change the choice, and why a value the user set changed nothing.
    const std::string choice =
        override_value.empty()
            ? "; VOXTREL_DRAWING_PATH=software or =default chooses instead"
            : "; VOXTREL_DRAWING_PATH=\"" + std::string(override_value) + "\" ignored: it takes software or default";
    // An error result never counts as software, so it keeps WebKit's default path.
    if (renderer && is_software_renderer(*renderer)) return {true, found + " emulates GL on the CPU" + choice};
    return {false, found + choice};
}

void start_webview_drawing_check(std::string_view override_value) {
    // Uses the same test as webview_drawing_path, so a check is started only when the later query
    // will take its answer.
    if (override_value != "software" && override_value != "default") graphics().start_gl_renderer();
}

DrawingPath webview_drawing_path(std::string_view override_value) {
    // The user's choice needs no renderer: no check, so no driver is touched at all.
    if (override_value == "software") return {true, "VOXTREL_DRAWING_PATH=software"};
    if (override_value == "default") return {false, "VOXTREL_DRAWING_PATH=default"};
    return choose_drawing_path(graphics().gl_renderer(), override_value);
}

}  // namespace voxtrel::platform
