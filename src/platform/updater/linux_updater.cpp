/*
 * Checks an HTTPS JSON feed for a newer SemVer release and installs its package. The download is
 * streamed into a hidden file beside the install folder and hashed on the way. The file is then
 * checked against a minisign signature and its signed trusted comment, unpacked into a hidden
 * staging folder, and exchanged with the install folder in one renameat2 call. check and
 * download_and_install share only the configuration, and running_ lets one install run at a time.
 * The free functions expose the version comparison and the signature check and remove temporaries
 * an earlier install left behind.
 */
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "platform/updater/updater.h"
#include "support/archive_entries.h"
#include "support/leftovers.h"
#include "support/log.h"

namespace fs = std::filesystem;

namespace voxtrel::platform {
namespace {

// A body that grows past this is cut off by the write callback, and check reports it as an
// oversized feed.
constexpr size_t kFeedLimit = 1 << 20;  // a feed is a few hundred bytes; more is not a feed

// This reads errno when it is called, so call it right after the failing system call.
std::string system_error(const std::string& prefix) { return prefix + std::strerror(errno); }

// Whole MiB print as MiB and anything else as bytes: 104857600 gives "100 MiB", 1000 gives "1000
// bytes" and 0 gives "0 MiB".
std::string size_text(uint64_t bytes) {
    if (bytes % (uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// ---- SemVer 2.0.0 -----------------------------------------------------------------------------

struct Version {
    uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers; build metadata is dropped
};

// The input must be a non-empty run of ASCII digits; the empty string fails.
bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Leading zeros are rejected ("01") but "0" is allowed. The 19-digit cap keeps stoull from
// overflowing, since every 19-digit number is below 2^64, so a 20-digit part fails instead of
// throwing.
bool numeric_part(std::string_view s, uint64_t& out) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return false;
    out = std::stoull(std::string(s));
    return true;
}

// Splits the text at dots and checks each identifier: it must be non-empty and hold only ASCII
// letters, digits and '-'. With pre set, numeric identifiers may not have leading zeros, so
// "rc.01" fails and "rc.0" passes. A null out only validates. An empty input, or a leading,
// trailing or doubled dot, yields an empty identifier and fails.
bool identifiers(std::string_view s, bool pre, std::vector<std::string>* out) {
    size_t start = 0;
    while (true) {
        size_t dot = s.find('.', start);
        std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return false;
        for (char c : id)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) return false;
        if (pre && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
        if (out) out->emplace_back(id);
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Build metadata is stripped first, then the pre-release part, leaving three numeric parts. For
// example, "1.2.3-rc.1+b.7" checks "b.7", stores pre {"rc","1"} and parses 1, 2 and 3. The first
// '-' starts the pre-release, so "1.2.3-x-y" has the single identifier "x-y".
std::optional<Version> parse_version(std::string_view text) {
    Version v;
    if (size_t plus = text.find('+'); plus != std::string_view::npos) {
        if (!identifiers(text.substr(plus + 1), false, nullptr)) return std::nullopt;
        text = text.substr(0, plus);
    }
    if (size_t dash = text.find('-'); dash != std::string_view::npos) {
        if (!identifiers(text.substr(dash + 1), true, &v.pre)) return std::nullopt;
        text = text.substr(0, dash);
    }
    size_t a = text.find('.');
    size_t b = a == std::string_view::npos ? a : text.find('.', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    if (!numeric_part(text.substr(0, a), v.major) || !numeric_part(text.substr(a + 1, b - a - 1), v.minor) ||
        !numeric_part(text.substr(b + 1), v.patch))
        return std::nullopt;
    return v;
}

// <0, 0, >0 by SemVer precedence.
int compare(const Version& x, const Version& y) {
    if (x.major != y.major) return x.major < y.major ? -1 : 1;
    if (x.minor != y.minor) return x.minor < y.minor ? -1 : 1;
    if (x.patch != y.patch) return x.patch < y.patch ? -1 : 1;
    // A version without a pre-release ranks above one with it, so 1.0.0 > 1.0.0-alpha.
    if (x.pre.empty() || y.pre.empty()) return x.pre.empty() == y.pre.empty() ? 0 : (x.pre.empty() ? 1 : -1);
    for (size_t i = 0; i < x.pre.size() && i < y.pre.size(); ++i) {
        const std::string &p = x.pre[i], &q = y.pre[i];
        bool pn = is_digits(p), qn = is_digits(q);
        if (pn && qn) {
            // Numeric identifiers have no leading zeros, so the longer one is larger and equal
            // lengths compare as text: "10" > "9" and "12" > "11". This also orders numbers too
            // long for any integer type.
            if (p.size() != q.size()) return p.size() < q.size() ? -1 : 1;
            if (p != q) return p < q ? -1 : 1;
        } else if (pn != qn) {
            return pn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
        } else if (p != q) {
            return p < q ? -1 : 1;
        }
    }
    // When all shared identifiers are equal, the longer list ranks higher, so 1.0.0-alpha.1 >
    // 1.0.0-alpha.
    if (x.pre.size() == y.pre.size()) return 0;
    return x.pre.size() < y.pre.size() ? -1 : 1;
}

// ---- minisign ---------------------------------------------------------------------------------

std::optional<std::string> base64_decode(std::string_view text) {
    // Three bytes per four characters, plus slack, bounds the output. sodium reports the true
    // length, and text it rejects yields nullopt.
    std::string out(text.size() * 3 / 4 + 3, '\0');
    size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

// Splits at '\n' and drops one trailing '\r' per line. A final newline adds no empty line, while
// blank lines inside are kept, so indexes match the text's lines.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

// As minisign prints a key id in a public key file's comment: the eight bytes as a little-endian
// number in hex, without leading zeros, so the text can be compared with that comment.
std::string key_id_text(std::string_view id) {
    std::string out;
    char digits[3];
    // Walks the bytes from last to first, two hex digits each, then trims leading zeros: 0A
    // followed by seven 00 bytes prints as "A".
    for (size_t i = id.size(); i-- > 0;) {
        std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned char>(id[i]));
        out += digits;
    }
    size_t first = out.find_first_not_of('0');
    return first == std::string::npos ? "0" : out.substr(first);
}

struct PublicKey {
    std::string id;   // 8 bytes
    std::string key;  // 32 bytes
};

// The configured value is the whole public key file in Base64. Its second line decodes to 42
// bytes: "Ed", the 8-byte key id and the 32-byte key. Fewer than two lines, another size or
// another prefix is rejected.
support::Result<PublicKey> parse_pubkey(const std::string& configured) {
    if (configured.empty()) return support::err("No update signing key is configured");
    auto file = base64_decode(configured);
    if (!file) return support::err("The update signing key is not valid Base64");
    auto lines = lines_of(*file);
    std::optional<std::string> raw = lines.size() >= 2 ? base64_decode(lines[1]) : std::nullopt;
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
        return support::err("The update signing key is not a minisign public key");
    return PublicKey{raw->substr(2, 8), raw->substr(10, 32)};
}

// Hashes with BLAKE2b at its 64-byte output, in 64 KiB reads. The last read falls short at end of
// file, but gcount still feeds its partial block before the loop ends.
support::Result<std::string> blake2b_of_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return support::err("Cannot read the downloaded update");
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> block(1 << 16);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        crypto_generichash_update(&state, reinterpret_cast<unsigned char*>(block.data()),
                                  static_cast<unsigned long long>(in.gcount()));
    }
    std::string hash(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(hash.data()), hash.size());
    return hash;
}

// The legacy form signs the file's bytes themselves. They are mapped, not read: a package may be
// hundreds of MiB, and the map's pages are the page cache's, given back under pressure.
support::Result<int> verify_whole_file(const fs::path& file, const unsigned char* sig, const unsigned char* key) {
    // The Result carries the verify result, 0 on a match, whenever the file could be read; errors
    // mean only I/O failures. That lets the caller tell a bad signature from an unreadable file.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return support::err("Cannot read the downloaded update");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return support::err("Cannot read the downloaded update");
    }
    const auto size = static_cast<size_t>(st.st_size);
    // A zero-length mapping cannot be made, so an empty file is verified as an empty message
    // through a dummy pointer.
    if (size == 0) {
        ::close(fd);
        static const unsigned char kNothing = 0;
        return crypto_sign_verify_detached(sig, &kNothing, 0, key);
    }
    // The descriptor can be closed right after mmap, because the mapping stays valid until munmap.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return support::err(system_error("Cannot read the downloaded update: "));
    ::madvise(map, size, MADV_SEQUENTIAL);
    const int checked = crypto_sign_verify_detached(sig, static_cast<const unsigned char*>(map), size, key);
    ::munmap(map, size);
    return checked;
}

// What scripts/package.sh signs into the trusted comment: "voxtrel <version> <platform>".
struct SignedRelease {
    std::string version;
    std::string platform;
};

// Accepts exactly "voxtrel ", a non-empty version, a space and a non-empty platform with no
// further space. "voxtrel 2.0.0 abc" gives version "2.0.0" and platform "abc"; "voxtrel 2.0.0" and
// "voxtrel 2.0.0 a b" give nullopt.
std::optional<SignedRelease> signed_release(std::string_view comment) {
    constexpr std::string_view kProduct = "voxtrel ";
    if (!comment.starts_with(kProduct)) return std::nullopt;
    comment.remove_prefix(kProduct.size());
    const size_t space = comment.find(' ');
    if (space == std::string_view::npos || space == 0) return std::nullopt;
    SignedRelease release{std::string(comment.substr(0, space)), std::string(comment.substr(space + 1))};
    if (release.platform.empty() || release.platform.find(' ') != std::string::npos) return std::nullopt;
    return release;
}

// ---- download ---------------------------------------------------------------------------------

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Both libraries are initialised once per process, by whichever runs first of the updater's
// constructor and verify_minisign. A libsodium failure is only logged.
void init_libraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        if (sodium_init() < 0) support::log_line("updater: libsodium failed to initialise");
    });
}

// error_buffer must hold CURL_ERROR_SIZE bytes and outlive the handle. It is cleared here so
// curl_error can tell whether curl wrote a message. A null handle means curl_easy_init failed.
std::unique_ptr<CURL, CurlDeleter> https_request(const std::string& url, const UpdaterConfig& config,
                                                 std::chrono::milliseconds timeout, char* error_buffer) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return curl;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // https only, also on every redirect: a downgrade would hand the feed to anyone on the path.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    // Peer certificate and host name are both verified; ca_bundle, when set, replaces the default
    // trust store.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!config.ca_bundle.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, config.ca_bundle.c_str());
    // The timeout covers the whole transfer, and a zero count means no limit to curl.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // Keeps curl from using signals for its timeouts, as transfers may run off the main thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // An HTTP status of 400 or above fails the transfer instead of delivering an error page as the
    // body.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    // libcurl copies string options, so the temporary user agent string may end with this
    // statement.
    curl_easy_setopt(c, CURLOPT_USERAGENT, ("Voxtrel/" + config.current_version).c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    error_buffer[0] = '\0';
    return curl;
}

std::string curl_error(CURLcode code, const char* buffer) {
    return *buffer ? std::string(buffer) : std::string(curl_easy_strerror(code));
}

// ---- extraction -------------------------------------------------------------------------------

using support::archive_failed;

// The entry-copying helper reports its failures with these texts, each naming the update package.
constexpr support::ArchiveTexts kPackageTexts{
    .entry_failed = "Update package entry failed: ",
    .links = "Update package contains links, refusing to install",
    .special_files = "Update package contains special files, refusing to install",
    .unreadable_path = "Update package contains unsafe path: ",
    .unsafe_path = "Update package contains unsafe path: ",
    .write_failed = "Update unpacking failed: ",
};

// Regular files and folders on safe relative paths only, each written below `staging`.
support::Status unpack_package(const fs::path& package, const fs::path& staging) {
    // Only gzip-compressed tar is accepted; the filter check after opening refuses an uncompressed
    // tar that the format reader would also read.
    support::ArchiveReader reader(archive_read_new());
    support::ArchiveWriter disk(archive_write_disk_new());
    if (!reader || !disk) return support::err("Update unpacking failed: out of memory");
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // The disk writer restores times and permissions and refuses paths with '..' as well as writes
    // through symlinks.
    archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    if (archive_read_open_filename(reader.get(), package.c_str(), 1 << 16) != ARCHIVE_OK)
        return archive_failed("Update package cannot be read: ", reader.get());
    if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP)
        return support::err("Update package is not a .tar.gz archive");
    return support::copy_archive_entries(reader.get(), disk.get(), kPackageTexts, [&](archive_entry* entry) {
        // Each entry is redirected below staging before it is written. Masking with 0755 strips
        // group and other write and the setuid, setgid and sticky bits: 0777 becomes 0755 and 0664
        // becomes 0644.
        archive_entry_set_pathname(entry, (staging / archive_entry_pathname(entry)).c_str());
        // The installing user owns what is installed, and nobody else may write it.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    });
}

// Removed on every path out, unless released.
// Removed on every path out; `lock` (a descriptor holding its flock, support/leftovers.h) is
// let go only after the removal, so a start in between never takes it for a leftover.
struct Temporary {
    fs::path path;
    int lock = -1;
    ~Temporary() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
        if (lock >= 0) ::close(lock);
    }
};

// The names an install makes beside the folder: "." + folder name + these.
constexpr std::string_view kPackageInfix = "-update-";
// remove_update_leftovers recognises temporaries by these infixes, so the names install builds
// from "-update-" and "staging-" must stay equal to them.
constexpr std::string_view kStagingInfix = "-update-staging-";

// ---- the updater ------------------------------------------------------------------------------

class LinuxUpdater : public Updater {
public:
    explicit LinuxUpdater(UpdaterConfig config) : config_(std::move(config)) { init_libraries(); }

    // Fails before any network use when the feed or the key is not configured. The feed must be a
    // JSON object with a string version. A newer version also needs a platforms object whose
    // kFeedPlatform entry has string url and signature fields; notes are optional. A version that
    // is not newer gives an empty optional, and the platform entry is then never read.
    support::Result<std::optional<UpdateInfo>> check(std::chrono::milliseconds timeout) override {
        if (config_.endpoint.empty()) return support::err("No update feed is configured");
        if (auto key = parse_pubkey(config_.pubkey); !key) return support::err(key.error());
        char error_buffer[CURL_ERROR_SIZE];
        auto curl = https_request(config_.endpoint, config_, timeout, error_buffer);
        if (!curl) return support::err("Update check failed: out of memory");
        std::string body;
        curl_easy_setopt(
            curl.get(), CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* user) -> size_t {
                auto* text = static_cast<std::string*>(user);
                // Returning fewer bytes than offered stops curl with CURLE_WRITE_ERROR, the case
                // checked below, so body never exceeds kFeedLimit.
                if (text->size() + n > kFeedLimit) return 0;
                text->append(data, n);
                return n;
            });
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
        CURLcode rc = curl_easy_perform(curl.get());
        if (rc == CURLE_WRITE_ERROR) return support::err("The update feed is larger than a feed can be");
        if (rc != CURLE_OK) return support::err("Update feed request failed: " + curl_error(rc, error_buffer));

        // Parsed without exceptions: invalid JSON comes back as a discarded value.
        auto feed = nlohmann::json::parse(body, nullptr, false);
        if (feed.is_discarded() || !feed.is_object()) return support::err("The update feed is not valid JSON");
        auto text_field = [](const nlohmann::json& object, const char* key) -> std::optional<std::string> {
            auto it = object.find(key);
            if (it == object.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        auto version = text_field(feed, "version");
        if (!version) return support::err("The update feed has no version");
        // semver_newer gives nullopt when either version fails to parse, so a malformed
        // current_version also fails here.
        auto newer = semver_newer(*version, config_.current_version);
        if (!newer) return support::err("The update feed's version is not a SemVer version: " + *version);
        if (!*newer) return std::optional<UpdateInfo>{};
        UpdateInfo info;
        info.version = *version;
        info.notes = text_field(feed, "notes").value_or("");
        auto platforms = feed.find("platforms");
        const nlohmann::json* entry = nullptr;
        if (platforms != feed.end() && platforms->is_object() && platforms->contains(kFeedPlatform) &&
            (*platforms)[kFeedPlatform].is_object())
            entry = &(*platforms)[kFeedPlatform];
        if (!entry) return support::err(std::string("The update feed has no package for ") + kFeedPlatform);
        auto url = text_field(*entry, "url");
        auto signature = text_field(*entry, "signature");
        if (!url || !signature) return support::err("The update feed's package lacks its url or signature");
        info.url = *url;
        info.signature = *signature;
        return std::optional<UpdateInfo>{std::move(info)};
    }

    support::Status download_and_install(const UpdateInfo& update, const DownloadListener& listener,
                                         std::chrono::milliseconds timeout) override {
        // exchange sets the flag and returns its previous value, so a second concurrent call fails
        // instead of sharing the temporaries. Clear resets the flag on every return path.
        if (running_.exchange(true)) return support::err("An update is already being installed");
        struct Clear {
            std::atomic<bool>& flag;
            ~Clear() { flag = false; }
        } clear{running_};
        return install(update, listener, timeout);
    }

private:
    support::Status install(const UpdateInfo& update, const DownloadListener& listener,
                            std::chrono::milliseconds timeout) {
        // The key is checked before anything is downloaded, so a misconfigured key costs no
        // transfer.
        if (auto key = parse_pubkey(config_.pubkey); !key) return support::err(key.error());
        // No rollback: the feed's version was compared at the check, but the feed is unsigned;
        // the signed comment is held against this version below.
        auto newer = semver_newer(update.version, config_.current_version);
        if (!newer) return support::err("The update's version is not a SemVer version: " + update.version);
        if (!*newer)
            return support::err("The update's version " + update.version + " is not newer than the running version " +
                                config_.current_version);
        const fs::path dir = config_.install_dir;
        if (dir.empty()) return support::err("The app's install folder is unknown");
        if (auto ready = install_folder_ready(dir); !ready) return ready;
        const fs::path parent = dir.parent_path();
        // Names start with "." and the folder name, which hides them and matches what
        // remove_update_leftovers looks for. For folder "app" they are ".app-update-XXXXXX.tar.gz"
        // and ".app-update-staging-XXXXXX".
        const std::string base = "." + dir.filename().string() + "-update-";

        // The package goes beside the folder: on its file system, so the swap is one rename.
        std::string package_pattern = (parent / (base + "XXXXXX.tar.gz")).string();
        // The suffix length 7 is ".tar.gz", which mkstemps keeps after the six random characters.
        int fd = ::mkstemps(package_pattern.data(), 7);
        if (fd < 0) return support::err(system_error("Cannot create the update download in " + parent.string() + ": "));
        Temporary package{package_pattern};
        package.lock = ::dup(fd);
        if (package.lock < 0 || !support::claim_temporary(package.lock)) {
            ::close(fd);
            return support::err("Cannot create the update download in " + parent.string() +
                                ": another process holds it");
        }
        std::string hash;
        // The body is written and hashed in one pass, so the "ED" signature form needs no second
        // read of the file.
        if (auto got = download(update.url, fd, listener, timeout, hash); !got) {
            ::close(fd);
            return got;
        }
        // close can report a write error that the earlier writes did not, so its result is
        // checked.
        if (::close(fd) != 0) return support::err(system_error("Cannot write the update download: "));

        // Nothing reads the package as an archive before its signature holds.
        auto comment = verify_minisign(package.path, update.signature, config_.pubkey, hash);
        if (!comment) return support::err(comment.error());
        auto release = signed_release(*comment);
        if (!release) return support::err("The update signature's trusted comment names no release: " + *comment);
        // The signed comment, not the unsigned feed, decides platform and version: a validly
        // signed package for another platform or version is refused.
        if (release->platform != kFeedPlatform)
            return support::err("The update package is signed for " + release->platform + ", not " + kFeedPlatform);
        if (release->version != update.version)
            return support::err("The update package is signed as version " + release->version + ", not " +
                                update.version + " as the feed says");

        std::string staging_pattern = (parent / (base + "staging-XXXXXX")).string();
        // mkdtemp makes the folder 0700; the chmod below opens it to 0755, since it becomes the
        // install folder.
        if (!::mkdtemp(staging_pattern.data()))
            return support::err(system_error("Cannot create the update staging folder: "));
        Temporary staging{staging_pattern};
        // The staging folder is locked through a directory descriptor that stays open until
        // Temporary has removed the folder.
        staging.lock = ::open(staging.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (staging.lock < 0 || !support::claim_temporary(staging.lock))
            return support::err("Cannot create the update staging folder: another process holds it");
        if (::chmod(staging.path.c_str(), 0755) != 0) return support::err(system_error("Cannot prepare the update: "));
        if (auto unpacked = unpack_package(package.path, staging.path); !unpacked) return unpacked;

        struct stat st {};
        // lstat means a symlink does not count as the marker. Without the marker, the next update
        // would find install_folder_ready failing for the new folder.
        if (::lstat((staging.path / kInstallMarker).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return support::err(std::string("Update package lacks the install marker ") + kInstallMarker);
        const fs::path executable = staging.path / config_.executable_name;
        // The executable must be a regular file with the owner's execute bit set.
        if (::lstat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR))
            return support::err("Update package lacks the executable " + config_.executable_name);

        // One atomic exchange: the folder is either the old one or the new one, never a mix.
        if (::renameat2(AT_FDCWD, staging.path.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
            // These errors mean the file system or the kernel lacks RENAME_EXCHANGE. Nothing has
            // moved, and both temporaries are removed on return.
            if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)
                return support::err("Cannot install the update: the file system of " + dir.string() +
                                    " cannot exchange folders atomically");
            return support::err(system_error("Cannot install the update into " + dir.string() + ": "));
        }
        // The staging path now names the old folder, which the Temporary removes.
        support::log_line("updater: installed version " + update.version + " into " + dir.string());
        return {};
    }

    // The folder must carry the marker file, and both it and its parent must be writable, because
    // temporaries are made in the parent and the exchange renames within it.
    static support::Status install_folder_ready(const fs::path& dir) {
        struct stat st {};
        if (::lstat((dir / kInstallMarker).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return support::err("Updates install only into a folder made by scripts/install.sh --folder; " +
                                dir.string() + " is not one (no " + kInstallMarker + ")");
        if (::access(dir.c_str(), W_OK) != 0 || ::access(dir.parent_path().c_str(), W_OK) != 0)
            return support::err("Cannot install the update: " + dir.string() + " or its parent folder is not writable");
        return {};
    }

    // Carries the state of one download through curl's write callback; it lives on download's
    // stack for the whole transfer.
    struct Receiver {
        int fd;
        const DownloadListener& listener;
        CURL* curl;
        uint64_t limit;  // bytes; a longer body ends the download
        bool started = false;
        crypto_generichash_state hash{};
        uint64_t received = 0;
        bool write_failed = false;
        bool too_large = false;

        // Sends started once, on the first data or after an empty body, with the Content-Length
        // when curl knows it. A length of -1 means unknown and leaves the event's length unset.
        void start() {
            if (started) return;
            started = true;
            curl_off_t length = -1;
            curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
            DownloadEvent event{DownloadEvent::Kind::started, std::nullopt};
            if (length >= 0) event.length = static_cast<uint64_t>(length);
            listener(event);
        }
    };

    support::Status download(const std::string& url, int fd, const DownloadListener& listener,
                             std::chrono::milliseconds timeout, std::string& hash_out) {
        char error_buffer[CURL_ERROR_SIZE];
        auto curl = https_request(url, config_, timeout, error_buffer);
        if (!curl) return support::err("Update download failed: out of memory");
        Receiver receiver{fd, listener, curl.get(), config_.max_package_bytes};
        // An announced length past the limit ends the download at the head; an unannounced one
        // when the bytes reach it.
        curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(receiver.limit));
        crypto_generichash_init(&receiver.hash, nullptr, 0, crypto_generichash_BYTES_MAX);
        curl_easy_setopt(
            curl.get(), CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* user) -> size_t {
                auto* r = static_cast<Receiver*>(user);
                r->start();
                // received never exceeds limit, so limit - received cannot wrap. With limit 100,
                // received 90 and n 20, the test is 20 > 10, and the download stops with
                // too_large.
                if (n > r->limit - r->received) {
                    r->too_large = true;
                    return 0;
                }
                r->received += n;
                // A short write resumes where it stopped and EINTR retries. A zero or failed write
                // sets write_failed and aborts the transfer.
                for (size_t done = 0; done < n;) {
                    ssize_t wrote = ::write(r->fd, data + done, n - done);
                    if (wrote < 0 && errno == EINTR) continue;
                    if (wrote <= 0) {
                        r->write_failed = true;
                        return 0;
                    }
                    done += static_cast<size_t>(wrote);
                }
                // Only bytes fully written are hashed, so the hash matches the file's content.
                crypto_generichash_update(&r->hash, reinterpret_cast<unsigned char*>(data), n);
                r->listener(DownloadEvent{DownloadEvent::Kind::progress, n});
                return n;
            });
        curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &receiver);
        CURLcode rc = curl_easy_perform(curl.get());
        // An aborted callback also makes curl return an error, so the receiver's flags are checked
        // first to name the real cause.
        if (receiver.write_failed) return support::err(system_error("Cannot write the update download: "));
        if (receiver.too_large || rc == CURLE_FILESIZE_EXCEEDED)
            return support::err("The update package is larger than the " + size_text(receiver.limit) +
                                " the updater accepts");
        if (rc != CURLE_OK) return support::err("Update download failed: " + curl_error(rc, error_buffer));
        receiver.start();  // an empty body still announces itself
        listener(DownloadEvent{DownloadEvent::Kind::finished, std::nullopt});
        // The 64-byte BLAKE2b of the body, which install passes to verify_minisign as the prehash.
        hash_out.assign(crypto_generichash_BYTES_MAX, '\0');
        crypto_generichash_final(&receiver.hash, reinterpret_cast<unsigned char*>(hash_out.data()), hash_out.size());
        return {};
    }

    UpdaterConfig config_;
    std::atomic<bool> running_{false};
};

}  // namespace

// True only for strictly greater precedence. Equal versions, or versions that differ only in build
// metadata, give false; nullopt when either fails to parse.
std::optional<bool> semver_newer(std::string_view candidate, std::string_view current) {
    auto a = parse_version(candidate);
    auto b = parse_version(current);
    if (!a || !b) return std::nullopt;
    return compare(*a, *b) > 0;
}

// Expects the four lines of a minisign signature: an untrusted comment, the Base64 signature, a
// "trusted comment: " line and the Base64 global signature. The signature decodes to 74 bytes: the
// algorithm, the 8-byte key id and the 64-byte Ed25519 signature. "ED" signs the BLAKE2b-512 hash
// of the file, while "Ed" signs the file itself. On success the trusted comment text is returned.
support::Result<std::string> verify_minisign(const fs::path& file, const std::string& signature,
                                             const std::string& pubkey, const std::optional<std::string>& prehashed) {
    init_libraries();
    auto key = parse_pubkey(pubkey);
    if (!key) return support::err(key.error());
    auto lines = lines_of(signature);
    if (lines.size() < 4) return support::err("The update signature is malformed");
    auto sig = base64_decode(lines[1]);
    if (!sig || sig->size() != 74) return support::err("The update signature is malformed");
    const std::string algorithm = sig->substr(0, 2);
    if (algorithm != "ED" && algorithm != "Ed") return support::err("The update signature uses an unknown algorithm");
    const std::string id = sig->substr(2, 8);
    const std::string signature_bytes = sig->substr(10, 64);
    // A key id mismatch fails before any hashing, with both ids printed the way minisign shows
    // them.
    if (id != key->id)
        return support::err("The update signature's key id is " + key_id_text(id) +
                            " but the key id of the public key is " + key_id_text(key->id));

    const auto* public_key = reinterpret_cast<const unsigned char*>(key->key.data());
    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(signature_bytes.data());
    int checked = -1;
    if (algorithm == "ED") {
        std::string hash;
        // prehashed is used only for "ED", and the caller must pass the BLAKE2b-512 of this same
        // file.
        if (prehashed) {
            hash = *prehashed;
        } else {
            auto computed = blake2b_of_file(file);
            if (!computed) return support::err(computed.error());
            hash = std::move(*computed);
        }
        checked = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(hash.data()),
                                              hash.size(), public_key);
    } else {
        auto whole = verify_whole_file(file, sig_bytes, public_key);
        if (!whole) return support::err(whole.error());
        checked = *whole;
    }
    if (checked != 0) return support::err("The update signature does not match the downloaded file");

    const std::string prefix = "trusted comment: ";
    if (lines[2].compare(0, prefix.size(), prefix) != 0) return support::err("The update signature is malformed");
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return support::err("The update signature is malformed");
    // The global signature covers the signature bytes followed by the comment text, binding the
    // comment to this signature. It is checked only after the file's signature has matched.
    std::string signed_comment = signature_bytes + lines[2].substr(prefix.size());
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), public_key) != 0)
        return support::err("The update signature's trusted comment does not verify");
    return lines[2].substr(prefix.size());
}

std::shared_ptr<Updater> make_linux_updater(UpdaterConfig config) {
    return std::make_shared<LinuxUpdater>(std::move(config));
}

// Does nothing unless the folder carries the install marker. It matches exactly the names install
// makes: for folder "app", ".app-update-" plus six characters plus ".tar.gz", or
// ".app-update-staging-" plus six characters. Each match goes to remove_unowned_temporary, and
// only a returned size is logged. Iteration stops at the first directory error.
void remove_update_leftovers(const fs::path& install_dir) {
    struct stat st {};
    if (install_dir.empty() || ::lstat((install_dir / kInstallMarker).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return;  // only a folder the updater may replace ever had temporaries beside it
    const std::string base = "." + install_dir.filename().string();
    auto ours = [&](std::string_view name) {
        if (!name.starts_with(base)) return false;
        name.remove_prefix(base.size());
        // Staging is tested first, because its infix begins with the package infix.
        if (name.starts_with(kStagingInfix)) return name.size() == kStagingInfix.size() + 6;
        return name.starts_with(kPackageInfix) && name.ends_with(".tar.gz") &&
               name.size() == kPackageInfix.size() + 6 + std::string_view(".tar.gz").size();
    };
    std::error_code ec;
    for (fs::directory_iterator it(install_dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!ours(name)) continue;
        if (auto bytes = support::remove_unowned_temporary(it->path()))
            support::log_line("updater: removed leftover " + it->path().string() + " (" + std::to_string(*bytes) +
                              " bytes)");
    }
}

}  // namespace voxtrel::platform
