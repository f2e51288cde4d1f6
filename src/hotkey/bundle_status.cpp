/*
 * Works out whether the running program sits inside an application bundle and how it is signed, by
 * scanning a signature report for marker text. build_and_signature_status takes the executable and
 * the inspector as arguments. get_build_and_signature_status supplies /proc/self/exe and the Linux
 * inspector, which never reports, so on Linux the type stays "unsigned".
 */
#include "hotkey/bundle_status.h"

#include <system_error>

namespace voxtrel::hotkey {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

Json BuildAndSignatureStatus::to_json() const {
    Json j = Json::object();
    j["is_bundled"] = is_bundled;
    j["is_signed"] = is_signed;
    j["signature_type"] = signature_type;
    return j;
}

std::string classify_signature(std::string_view report) {
    if (contains(report, "Signature=adhoc")) return "adhoc";
    // A TeamIdentifier of "not set" counts as no team; a report holding both "Signature=adhoc" and
    // "TeamIdentifier=not set" is already "adhoc" at the first test.
    if (contains(report, "TeamIdentifier=") && !contains(report, "TeamIdentifier=not set")) return "developer";
    if (contains(report, "CodeDirectory")) return "unknown";
    return "unsigned";
}

BuildAndSignatureStatus build_and_signature_status(const std::optional<std::filesystem::path>& executable,
                                                   const SignatureInspector& inspector) {
    BuildAndSignatureStatus status;
    if (executable) {
        status.is_bundled = contains(executable->string(), ".app/Contents/MacOS/");
        if (inspector) {
            if (auto report = inspector(*executable)) status.signature_type = classify_signature(*report);
        }
    }
    // Derived from the type, so a missing path, a missing inspector or no report all leave
    // is_signed false.
    status.is_signed = status.signature_type != "unsigned";
    return status;
}

std::optional<std::string> linux_signature_inspector(const std::filesystem::path&) { return std::nullopt; }

std::optional<std::filesystem::path> current_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

BuildAndSignatureStatus get_build_and_signature_status() {
    return build_and_signature_status(current_executable(), linux_signature_inspector);
}

std::optional<std::filesystem::path> app_folder_to_reveal(const std::optional<std::filesystem::path>& executable) {
    if (!executable) return std::nullopt;
    // Walks from the executable toward the root, and the equality test stops at "/", whose parent
    // is itself; for /Applications/X.app/Contents/MacOS/x it returns /Applications/X.app.
    for (auto p = *executable; !p.empty(); p = p.parent_path()) {
        if (p.extension() == ".app") return p;
        if (p == p.parent_path()) break;
    }
    return executable->parent_path();
}

}  // namespace voxtrel::hotkey
