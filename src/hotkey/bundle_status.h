#pragma once
// How the running program is packaged and signed, and the helpers of the permissions page.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/result.h"

namespace voxtrel::hotkey {

struct BuildAndSignatureStatus {
    bool is_bundled = false;
    bool is_signed = false;
    std::string signature_type = "unsigned";  // "adhoc", "developer", "unknown", "unsigned"

    Json to_json() const;  // {"is_bundled", "is_signed", "signature_type"} in that order
};

// Reads the signature report of an executable (the signing tool's standard output and error,
// joined by a newline); nothing when no such tool can be run.
using SignatureInspector = std::function<std::optional<std::string>(const std::filesystem::path& executable)>;

// The signature type a report names: first match of "Signature=adhoc", a TeamIdentifier other
// than "not set", "CodeDirectory"; else "unsigned".
std::string classify_signature(std::string_view report);

// The status of `executable` (nothing: unknown path) as `inspector` reports it.
BuildAndSignatureStatus build_and_signature_status(const std::optional<std::filesystem::path>& executable,
                                                   const SignatureInspector& inspector);

// Linux executables carry no code signature: this inspector never has a report.
std::optional<std::string> linux_signature_inspector(const std::filesystem::path& executable);

// The running program with the Linux inspector; never fails.
BuildAndSignatureStatus get_build_and_signature_status();

// The running executable's path; nothing when it cannot be read.
std::optional<std::filesystem::path> current_executable();

// The folder `reveal_app_in_finder` shows: the innermost ".app" ancestor of the executable,
// else the folder the executable is in.
std::optional<std::filesystem::path> app_folder_to_reveal(const std::optional<std::filesystem::path>& executable);

// Opens the program's folder in the file manager without waiting.
support::Status reveal_app_in_finder();

// Asks for the key permissions and opens the desktop's accessibility settings, if it has them.
void open_accessibility_settings();

}  // namespace voxtrel::hotkey
