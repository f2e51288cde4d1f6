// One update install through the updater layer, timed: for bench/update_bench.sh.
//   update_install_once FEED_CA PACKAGE_URL SIGNATURE_FILE PUBKEY_FILE INSTALL_DIR
// Prints the seconds the download, verification, unpacking and swap took.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <sodium.h>

#include "platform/updater/updater.h"

// Reads the whole file as bytes; a path that cannot be opened gives an empty string rather than an
// error, so a wrong signature or key path shows up only as a failed install.
static std::string read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int main(int argc, char** argv) {
    // Exactly five arguments are required; exit code 2 means bad usage and 1 means any other
    // failure.
    if (argc != 6) {
        std::fprintf(stderr, "usage: update_install_once CA URL SIGNATURE PUBKEY_FILE INSTALL_DIR\n");
        return 2;
    }
    // sodium_init must succeed before any other libsodium call.
    if (sodium_init() < 0) return 1;
    std::string pub = read_all(argv[4]);
    // The key file's raw bytes are turned into standard base64 text for config.pubkey; the length
    // includes the terminating zero, so a 32-byte key gets a 45-byte buffer (44 characters plus
    // NUL).
    std::string key(sodium_base64_ENCODED_LEN(pub.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(key.data(), key.size(), reinterpret_cast<const unsigned char*>(pub.data()), pub.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // Cuts the string at the zero byte sodium_bin2base64 wrote, leaving only the 44 characters in
    // that example.
    key.resize(key.find('\0'));

    voxtrel::platform::UpdaterConfig config;
    config.pubkey = key;
    // The versions are fixed here: the installed one is "0.1.0" and the offered update is "0.2.0",
    // with the package URL and the signature file's whole contents.
    config.current_version = "0.1.0";
    config.ca_bundle = argv[1];
    config.install_dir = argv[5];
    voxtrel::platform::UpdateInfo update{"0.2.0", "", argv[2], read_all(argv[3])};
    // The timed span covers only download_and_install; progress events are ignored, and the call
    // is given fifteen minutes.
    auto start = std::chrono::steady_clock::now();
    auto result = voxtrel::platform::make_linux_updater(config)->download_and_install(
        update, [](const voxtrel::platform::DownloadEvent&) {}, std::chrono::minutes(15));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result) {
        std::fprintf(stderr, "install failed: %s\n", result.error().c_str());
        return 1;
    }
    // Only the seconds go to standard output, with three decimals, so the calling script can read
    // them directly.
    std::printf("%.3f\n", seconds);
    return 0;
}
