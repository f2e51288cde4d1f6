#pragma once
// The application's own updates: asks the release feed whether a newer version is published,
// then downloads its package, verifies its minisign signature and swaps it in for the folder the
// app runs from. The Linux implementation (linux_updater.cpp) works on libcurl and libsodium;
// FakeUpdater (fake_updater.h) answers from a script for tests.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/result.h"

namespace voxtrel::platform {

// A package is the app folder, compressed: some tens of MiB. A download past this is refused.
inline constexpr uint64_t kDefaultPackageLimit = uint64_t{512} << 20;

struct UpdaterConfig {
    std::string endpoint;         // the feed, "<server>/releases/latest.json"; https only
    std::string pubkey;           // Base64 of a two-line minisign public-key file; empty: none
    std::string current_version;  // SemVer of the running app
    std::string ca_bundle;        // certificates TLS peers are verified against
    // The largest package downloaded; a longer one is refused as it arrives.
    uint64_t max_package_bytes = kDefaultPackageLimit;
    // The folder the app runs from and the executable's name inside it; an update replaces the
    // whole folder, and only one that carries kInstallMarker.
    std::filesystem::path install_dir;
    std::string executable_name = "voxtrel";
};

// Written by scripts/install.sh --folder: the folder is the app's own and may be replaced whole.
inline constexpr const char* kInstallMarker = ".voxtrel-install";
// The feed's package entry for this platform. scripts/package.sh signs a package with the trusted
// comment "voxtrel <version> <platform>", which the install holds against the feed's version.
inline constexpr const char* kFeedPlatform = "linux-x86_64";

struct UpdateInfo {
    std::string version;
    std::string notes;
    std::string url;        // the package (.tar.gz of the install folder)
    std::string signature;  // the text of its .minisig file
};

struct DownloadEvent {
    enum class Kind { started, progress, finished };
    Kind kind = Kind::started;
    // started: the announced length, none when the server does not say; progress: the bytes of
    // this chunk. The progress lengths of one download add up to the bytes received.
    std::optional<uint64_t> length;
};
using DownloadListener = std::function<void(const DownloadEvent&)>;

class Updater {
public:
    virtual ~Updater() = default;
    // The feed's release when it is strictly newer than the running version (SemVer 2.0.0),
    // else none; any failure (network, TLS, status, malformed feed or version) is an error.
    // `timeout` bounds the whole transfer.
    virtual support::Result<std::optional<UpdateInfo>> check(std::chrono::milliseconds timeout) = 0;
    // Downloads `update`'s package beside the install folder, verifies it against the public
    // key, unpacks it beside the folder and swaps it in atomically. Only a package whose signed
    // trusted comment names `update`'s version and this platform, a version newer than the
    // running one, is installed: the feed itself is not signed. Fails closed: on any error
    // the installed folder is untouched and every temporary is gone. A second call while one
    // runs is refused. Blocking; `listener` is called on the calling thread.
    virtual support::Status download_and_install(const UpdateInfo& update, const DownloadListener& listener,
                                                 std::chrono::milliseconds timeout) = 0;
};

// The process-wide updater: one with no feed (every check fails) unless the shell set it up.
Updater& updater();
void set_updater(std::shared_ptr<Updater> replacement);  // nullptr restores the default

std::shared_ptr<Updater> make_linux_updater(UpdaterConfig config);

// At start: removes the package and staging folder that a killed install left beside
// `install_dir` (only when it carries kInstallMarker) and that no running install holds; each
// removal is logged.
void remove_update_leftovers(const std::filesystem::path& install_dir);

// SemVer 2.0.0: whether `candidate` is strictly newer than `current`; none when either is not a
// valid version ("v1.0.0", "1.0" and leading zeros are not).
std::optional<bool> semver_newer(std::string_view candidate, std::string_view current);

// Checks a minisign signature (the .minisig text) of `file` against `pubkey` (as in
// UpdaterConfig) and answers its trusted comment, verified too. `prehashed` is the file's
// BLAKE2b-512 when the caller computed it while writing, used for the default (prehashed)
// signature form; the legacy form reads the file through a read-only memory map.
support::Result<std::string> verify_minisign(const std::filesystem::path& file, const std::string& signature,
                                             const std::string& pubkey,
                                             const std::optional<std::string>& prehashed = {});

}  // namespace voxtrel::platform
