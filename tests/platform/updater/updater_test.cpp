/*
 * Tests the Linux updater against a loopback HTTPS server. A suite-wide fixture makes minisign
 * keys, signed packages and server routes once. Each test gets a fresh installed 0.1.0 folder and
 * a snapshot of it taken before any call. Tests call check() to read the feed and
 * download_and_install() to fetch packages, record the download events, and compare the folder
 * byte for byte with either the new version or the snapshot. A refusal must also leave nothing
 * beside the folder. Some tests re-run this binary as a child or run a check as the user nobody,
 * to reach states one process cannot.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/updater/updater.h"
#include "test_support/loopback_server.h"
#include "test_support/memory.h"
#include "test_support/run_in_child.h"
#include "test_support/spawn.h"
#include "test_support/temp_dir.h"
#include "test_support/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace voxtrel::platform::test {
namespace {

using voxtrel::testing::LoopbackServer;
using voxtrel::testing::NoProxy;
using voxtrel::testing::TempDir;

// Runs the command through /bin/sh with stderr folded into stdout. A non-zero exit fails the test,
// but the output is still returned and the suite goes on.
std::string sh(const std::string& command) {
    auto done = voxtrel::testing::run({"/bin/sh", "-c", command}, {.err_to_out = true});
    if (done.status != 0) ADD_FAILURE() << command << " failed:\n" << done.out;
    return done.out;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The key id in a minisign public key file's comment line ("… public key <id>").
std::string key_id_in_comment(const fs::path& pub_file) {
    const std::string pub = read_text(pub_file);
    // 11 is the length of "public key ", and the id runs from there to the end of that line.
    const size_t id_start = pub.find("public key ") + 11;
    return pub.substr(id_start, pub.find('\n', id_start) - id_start);
}

void write_text(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
}

// Standard base64 with '=' padding, as the config's pubkey expects for the whole public key file.
// For example, "ab" gives "YWI=".
std::string base64(const std::string& text) {
    static const char* kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // The loop takes whole three-byte groups only. A tail of one or two bytes is encoded and
    // padded below.
    for (; i + 2 < text.size(); i += 3) {
        unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8 | (unsigned char)text[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += kDigits[(v >> s) & 63];
    }
    if (i + 1 == text.size()) {
        unsigned v = (unsigned char)text[i] << 16;
        out += {kDigits[v >> 18 & 63], kDigits[v >> 12 & 63], '=', '='};
    } else if (i + 2 == text.size()) {
        unsigned v = (unsigned char)text[i] << 16 | (unsigned char)text[i + 1] << 8;
        out += {kDigits[v >> 18 & 63], kDigits[v >> 12 & 63], kDigits[v >> 6 & 63], '='};
    }
    return out;
}

// Every entry below `dir` with its mode and content: equal snapshots mean byte-identical folders.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> entries;
    for (auto& entry : fs::recursive_directory_iterator(dir)) {
        // lstat records a link as a link rather than following it. The mode holds both the type
        // and the permission bits, so a change of either makes the snapshots differ.
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        std::string value = std::to_string(st.st_mode) + ":";
        if (S_ISREG(st.st_mode)) value += read_text(entry.path());
        // Keys are relative to dir, so snapshots of two different folders can be compared.
        entries[fs::relative(entry.path(), dir).string()] = value;
    }
    return entries;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // The names are sorted, so comparisons do not depend on the order of directory entries.
    std::sort(names.begin(), names.end());
    return names;
}

// Keys, packages and signatures made once with minisign; one HTTPS feed for every test.
class UpdaterTest : public ::testing::Test {
protected:
    // These objects are built once and shared by every test in the suite. They live until
    // TearDownTestSuite deletes them.
    static void SetUpTestSuite() {
        files_ = new TempDir();
        server_ = new LoopbackServer(true);
        const fs::path d = files_->path();
        ::chmod(d.c_str(), 0755);  // the unprivileged child reads the CA bundle and keys here
        // -W makes a key without a password, so that signing never prompts for one.
        sh("minisign -G -W -p " + (d / "release.pub").string() + " -s " + (d / "release.key").string());
        // The other key gets an id with a leading zero digit (one key in sixteen has one), which
        // minisign's comment prints without it: the refusal must name the id the same way.
        for (int tries = 0; tries < 400; ++tries) {
            // -f lets each try overwrite the previous key. After 400 tries without a short id, the
            // loop ends with the last key it made.
            sh("minisign -G -f -W -p " + (d / "other.pub").string() + " -s " + (d / "other.key").string());
            if (key_id_in_comment(d / "other.pub").size() < 16) break;
        }
        // The updater takes the key as the base64 of the whole public key file, comment line
        // included.
        release_key_ = base64(read_text(d / "release.pub"));
        other_key_ = base64(read_text(d / "other.pub"));

        // The new version's folder, packed as the packaging script packs it.
        const fs::path next = d / "next";
        write_text(next / kInstallMarker, "");
        write_text(next / "voxtrel", "#!/bin/sh\necho 0.2.0\n", fs::perms(0755));
        write_text(next / "lib" / "libdata.so", std::string(300000, 'x'));
        sh("tar -C " + next.string() + " -czf " + (d / "next.tar.gz").string() + " .");
        // The trusted comment as scripts/package.sh writes it.
        sign("next.tar.gz", "next.minisig", kNextComment);
        // -l makes the legacy form, which signs the file's bytes themselves.
        sign("next.tar.gz", "next.legacy.minisig", kNextComment, "-l");
        // This signature is valid but made with the other key, so the updater must refuse it by
        // its key id.
        sh("minisign -S -s " + (d / "other.key").string() + " -m " + (d / "next.tar.gz").string() + " -x " +
           (d / "next.other.minisig").string());
        // A package without the marker, and one whose signature is valid for another file.
        const fs::path bare = d / "bare";
        write_text(bare / "voxtrel", "#!/bin/sh\n", fs::perms(0755));
        sh("tar -C " + bare.string() + " -czf " + (d / "bare.tar.gz").string() + " .");
        sign("bare.tar.gz", "bare.tar.gz.minisig", kNextComment);
        std::string tampered = read_text(d / "next.tar.gz");
        // Flipping one bit in the middle keeps the size and the name, but the signature no longer
        // matches.
        tampered[tampered.size() / 2] ^= 1;
        write_text(d / "tampered.tar.gz", tampered);

        // The exact package size is both the expected byte count of a download and the boundary
        // case of the size limit.
        package_size_ = fs::file_size(d / "next.tar.gz");
        server_->route("/next.tar.gz", {{"file", (d / "next.tar.gz").string()}});
        // The same bytes are served without an announced length, so the download's started event
        // carries no length.
        server_->route("/unsized.tar.gz", {{"file", (d / "next.tar.gz").string()}, {"length", "none"}});
        server_->route("/tampered.tar.gz", {{"file", (d / "tampered.tar.gz").string()}});
        server_->route("/bare.tar.gz", {{"file", (d / "bare.tar.gz").string()}});
        // The connection closes after half the package, which must give a download failure rather
        // than a truncated install.
        server_->route("/short.tar.gz", {{"file", (d / "next.tar.gz").string()}, {"close_after", package_size_ / 2}});
        // The server stalls for 1.5 s after 100 bytes. This gives RefusesASecondCallWhileOneRuns a
        // window in which the first install is still running.
        server_->route("/slow.tar.gz", {{"file", (d / "next.tar.gz").string()}, {"stall_at", 100}, {"stall_ms", 1500}});
        // This route redirects from HTTPS to plain HTTP, which the download must refuse.
        server_->route("/to-http", {{"location", server_->http_url("/next.tar.gz")}});
        server_->route("/missing.tar.gz", {{"status", 404}, {"text", "not here"}});
    }
    // The comment names the release, its version and its platform, and the updater checks the last
    // two against the feed and itself.
    static inline const std::string kNextComment = "voxtrel 0.2.0 linux-x86_64";

    // Signs a file of the suite's folder with the release key.
    static void sign(const std::string& file, const std::string& signature, const std::string& comment,
                     const std::string& options = "") {
        const fs::path d = files_->path();
        // The comment is wrapped in single quotes for the shell, so it must not contain one.
        sh("minisign -S " + options + " -s " + (d / "release.key").string() + " -m " + (d / file).string() + " -x " +
           (d / signature).string() + " -t '" + comment + "'");
    }

    static void TearDownTestSuite() {
        // The server is deleted first, because its routes serve files from the folder that files_
        // owns.
        delete server_;
        delete files_;
    }

    // Each test starts with an installed 0.1.0 folder that carries the install marker, and before_
    // records it. Tests that loop call SetUp again to rewrite the folder.
    void SetUp() override {
        app_ = home_.path() / "app";
        write_text(app_ / kInstallMarker, "");
        write_text(app_ / "voxtrel", "#!/bin/sh\necho 0.1.0\n", fs::perms(0755));
        write_text(app_ / "icons" / "tray_icon.png", "old icon");
        before_ = snapshot(app_);
    }

    // The defaults are the release key, running version 0.1.0, the test's CA bundle and this
    // test's folder. Tests change single fields of the returned copy.
    UpdaterConfig config(const std::string& feed_path = "/feed.json") {
        UpdaterConfig c;
        c.endpoint = server_->https_url(feed_path);
        c.pubkey = release_key_;
        c.current_version = "0.1.0";
        c.ca_bundle = server_->ca_file();
        c.install_dir = app_;
        return c;
    }

    // An empty signature_file gives an empty signature, which is the "missing signature" case. The
    // version is always 0.2.0 unless the caller changes it.
    static UpdateInfo package(const std::string& path, const std::string& signature_file = "next.minisig") {
        UpdateInfo u;
        u.version = "0.2.0";
        u.url = server_->https_url(path);
        u.signature = signature_file.empty() ? "" : read_text(files_->path() / signature_file);
        return u;
    }

    // The refusal left the installed folder as it was and nothing beside it.
    void expect_untouched() {
        EXPECT_EQ(snapshot(app_), before_);
        // Only "app" may be in the parent folder, with no package or staging folder left beside
        // it.
        EXPECT_EQ(names_in(home_.path()), std::vector<std::string>{"app"});
    }

    static inline TempDir* files_ = nullptr;
    static inline LoopbackServer* server_ = nullptr;
    static inline std::string release_key_, other_key_;
    static inline uintmax_t package_size_ = 0;

    NoProxy no_proxy_;
    TempDir home_;
    fs::path app_;
    std::map<std::string, std::string> before_;
};

// check tests read only the feed's version, notes and signature fields. The platform key matches
// the one the updater looks for.
Json feed(const std::string& version, const std::string& url = "https://example.invalid/p.tar.gz") {
    return Json{{"version", version},
                {"notes", "Faster start.\nFewer surprises."},
                {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", "sig text"}}}}}};
}

TEST_F(UpdaterTest, OffersOnlyStrictlyNewerVersions) {
    struct Case {
        const char* version;
        bool offered;
        bool error;
    };
    // A prerelease of 0.2.0 is newer than 0.1.0, and 0.1.0-rc.1 is older than 0.1.0. The "v"
    // prefix, the two-part version and the leading zero are errors, not just versions left
    // unoffered.
    for (const Case& c : {Case{"0.1.1", true, false}, Case{"0.2.0-beta.1", true, false}, Case{"0.1.0", false, false},
                          Case{"0.0.9", false, false}, Case{"0.1.0-rc.1", false, false}, Case{"v0.2.0", false, true},
                          Case{"0.2", false, true}, Case{"01.2.0", false, true}}) {
        // The shared /feed.json route is replaced in every round.
        server_->route("/feed.json", {{"text", feed(c.version).dump()}});
        auto found = make_linux_updater(config())->check(5s);
        SCOPED_TRACE(c.version);
        ASSERT_EQ(found.ok(), !c.error) << (found.ok() ? "" : found.error());
        // An error ends the round before the optional inside is read.
        if (!found) continue;
        ASSERT_EQ(found->has_value(), c.offered);
        if (c.offered) {
            EXPECT_EQ((*found)->version, c.version);
            EXPECT_EQ((*found)->notes, "Faster start.\nFewer surprises.");
            EXPECT_EQ((*found)->signature, "sig text");
        }
    }
}

TEST_F(UpdaterTest, SemverPrecedence) {
    // A release outranks its own prerelease, and numeric identifiers compare as numbers, so 11
    // beats 2. Alphanumeric identifiers compare as text, and a shorter list of identifiers with an
    // equal prefix loses. Build metadata is ignored, and a numeric identifier with a leading zero
    // makes the comparison invalid, which gives nullopt.
    EXPECT_EQ(semver_newer("1.0.0", "1.0.0-rc.1"), true);
    EXPECT_EQ(semver_newer("1.0.0-beta.11", "1.0.0-beta.2"), true);
    EXPECT_EQ(semver_newer("1.0.0-beta", "1.0.0-alpha.1"), true);
    EXPECT_EQ(semver_newer("1.0.0-alpha", "1.0.0-alpha.1"), false);
    EXPECT_EQ(semver_newer("1.0.0+build.5", "1.0.0"), false);
    EXPECT_EQ(semver_newer("1.10.0", "1.9.0"), true);
    EXPECT_EQ(semver_newer("1.0.0-01", "1.0.0"), std::nullopt);
}

TEST_F(UpdaterTest, CheckFailures) {
    server_->route("/feed.json", {{"text", feed("0.2.0").dump()}});
    server_->route("/bad.json", {{"text", "{\"version\": "}});
    server_->route("/no-platform.json", {{"text", Json{{"version", "0.2.0"}}.dump()}});
    server_->route("/feed-to-http", {{"location", server_->http_url("/feed.json")}});

    auto failure = [&](UpdaterConfig c) {
        auto found = make_linux_updater(std::move(c))->check(5s);
        return found.ok() ? std::string("no error") : found.error();
    };
    UpdaterConfig no_ca = config();
    no_ca.ca_bundle = "";  // the system's bundle does not hold the test's certificate
    EXPECT_NE(failure(no_ca).find("Update feed request failed"), std::string::npos) << failure(no_ca);
    UpdaterConfig http = config();
    http.endpoint = server_->http_url("/feed.json");
    EXPECT_NE(failure(http).find("Update feed request failed"), std::string::npos) << failure(http);
    // A redirect from the HTTPS feed to HTTP is refused just like a plain HTTP endpoint.
    EXPECT_NE(failure(config("/feed-to-http")).find("Update feed request failed"), std::string::npos);
    // The HTTP status appears in the error text.
    EXPECT_NE(failure(config("/nothing.json")).find("404"), std::string::npos) << failure(config("/nothing.json"));
    EXPECT_EQ(failure(config("/bad.json")), "The update feed is not valid JSON");
    EXPECT_EQ(failure(config("/no-platform.json")), "The update feed has no package for linux-x86_64");
    UpdaterConfig no_key = config();
    no_key.pubkey = "";
    EXPECT_EQ(failure(no_key), "No update signing key is configured");
    UpdaterConfig no_feed = config();
    no_feed.endpoint = "";
    EXPECT_EQ(failure(no_feed), "No update feed is configured");
    // With the test's CA bundle the same feed is read.
    EXPECT_EQ(failure(config()), "no error");
}

// Records the event kinds in order, the length announced by the started event, and the sum of the
// progress lengths.
struct Recorded {
    std::vector<DownloadEvent::Kind> kinds;
    std::optional<uint64_t> announced;
    uint64_t received = 0;
};

DownloadListener recorder(Recorded& r) {
    return [&r](const DownloadEvent& e) {
        r.kinds.push_back(e.kind);
        if (e.kind == DownloadEvent::Kind::started) r.announced = e.length;
        // A progress event's length is the size of one chunk, so the sum must come to the whole
        // package.
        if (e.kind == DownloadEvent::Kind::progress) r.received += e.length.value_or(0);
    };
}

TEST_F(UpdaterTest, InstallsBothSignatureForms) {
    for (const char* signature : {"next.minisig", "next.legacy.minisig"}) {
        SCOPED_TRACE(signature);
        // SetUp is needed again because the previous round replaced the folder with the new
        // version.
        SetUp();  // a fresh 0.1.0 folder each round
        Recorded r;
        auto installed =
            make_linux_updater(config())->download_and_install(package("/next.tar.gz", signature), recorder(r), 30s);
        ASSERT_TRUE(installed.ok()) << installed.error();
        // The installed folder must equal the packed one exactly. The old icon is gone and the
        // package's marker is present.
        EXPECT_EQ(snapshot(app_), snapshot(files_->path() / "next"));
        EXPECT_EQ(names_in(home_.path()), std::vector<std::string>{"app"});
        // There must be at least a started event, one progress event and a finished event, with
        // only progress events between the first and the last.
        ASSERT_GE(r.kinds.size(), 3u);
        EXPECT_EQ(r.kinds.front(), DownloadEvent::Kind::started);
        EXPECT_EQ(r.kinds.back(), DownloadEvent::Kind::finished);
        for (size_t i = 1; i + 1 < r.kinds.size(); ++i) EXPECT_EQ(r.kinds[i], DownloadEvent::Kind::progress);
        EXPECT_EQ(r.announced, package_size_);
        EXPECT_EQ(r.received, package_size_);
    }
}

TEST_F(UpdaterTest, UnknownLengthIsAnnouncedAsNone) {
    Recorded r;
    auto installed = make_linux_updater(config())->download_and_install(package("/unsized.tar.gz"), recorder(r), 30s);
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(r.announced, std::nullopt);
    EXPECT_EQ(r.received, package_size_);
}

TEST_F(UpdaterTest, RefusalsLeaveTheFolderAlone) {
    std::string signature = read_text(files_->path() / "next.minisig");
    std::string edited_comment = signature;
    // 13 is the length of "voxtrel 0.2.0". The comment keeps its form, but the signature over it
    // no longer holds.
    edited_comment.replace(edited_comment.find("voxtrel 0.2.0"), 13, "voxtrel 9.9.9");
    std::string broken = signature;
    // Four characters, five into the second line, are replaced with characters that are not
    // base64, so that line no longer decodes.
    broken.replace(broken.find('\n') + 5, 4, "!!!!");

    struct Case {
        const char* name;
        UpdateInfo update;
        const char* error;  // a part of the error text
    };
    auto with_signature = [](UpdateInfo u, std::string s) {
        u.signature = std::move(s);
        return u;
    };
    std::vector<Case> cases = {
        {"tampered file", package("/tampered.tar.gz"), "does not match the downloaded file"},
        {"other key", package("/next.tar.gz", "next.other.minisig"), "key id is "},
        {"edited trusted comment", with_signature(package("/next.tar.gz"), edited_comment), "trusted comment"},
        {"missing signature", package("/next.tar.gz", ""), "The update signature is malformed"},
        {"malformed signature", with_signature(package("/next.tar.gz"), broken), "The update signature is malformed"},
        {"short body", package("/short.tar.gz"), "Update download failed"},
        {"http package", with_signature(package("/next.tar.gz"), signature), "Update download failed"},
        {"redirect to http", package("/to-http"), "Update download failed"},
        {"404", package("/missing.tar.gz"), "404"},
        {"no marker in the package", package("/bare.tar.gz", "bare.tar.gz.minisig"), "lacks the install marker"},
    };
    // Case 6 ("http package") is given a plain HTTP URL, and its signature stays valid for the
    // file.
    cases[6].update.url = server_->http_url("/next.tar.gz");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded r;
        auto result = make_linux_updater(config())->download_and_install(c.update, recorder(r), 30s);
        ASSERT_FALSE(result.ok());
        EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
        // Every refusal, whether network, signature or package content, must leave the folder as
        // SetUp made it.
        expect_untouched();
    }
    // The key ids as minisign prints them in the public key file's comment (bytes reversed, hex,
    // no leading zeros: a key id that starts with a zero digit must read the same).
    auto other = make_linux_updater(config())->download_and_install(
        package("/next.tar.gz", "next.other.minisig"), [](const DownloadEvent&) {}, 30s);
    // The error must quote the id exactly as the comment line prints it, with no leading zero.
    const std::string other_id = key_id_in_comment(files_->path() / "other.pub");
    EXPECT_NE(other.error().find("signature's key id is " + other_id + " but"), std::string::npos)
        << other.error() << " / " << other_id;
}

// The feed is not signed: the signed trusted comment alone says which release a package is, and
// a package the release key once signed must not come back as a newer version.
TEST_F(UpdaterTest, RefusesAPackageSignedAsAnotherReleaseOrPlatform) {
    const fs::path d = files_->path();
    const fs::path old = d / "old";
    write_text(old / kInstallMarker, "");
    write_text(old / "voxtrel", "#!/bin/sh\necho 0.0.9\n", fs::perms(0755));
    sh("tar -C " + old.string() + " -czf " + (d / "old.tar.gz").string() + " .");
    sign("old.tar.gz", "old.minisig", "voxtrel 0.0.9 linux-x86_64");
    sign("next.tar.gz", "next.arm.minisig", "voxtrel 0.2.0 linux-aarch64");
    sign("next.tar.gz", "next.current.minisig", "voxtrel 0.1.0 linux-x86_64");
    sign("next.tar.gz", "next.plain.minisig", "voxtrel release");
    server_->route("/old.tar.gz", {{"file", (d / "old.tar.gz").string()}});
    auto offered = [](const std::string& path, const std::string& signature, const std::string& version) {
        UpdateInfo u = package(path, signature);
        u.version = version;
        return u;
    };
    struct Case {
        const char* name;
        UpdateInfo update;
        std::string error;
    };
    const Case cases[] = {
        {"an old release offered as 9.9.9", offered("/old.tar.gz", "old.minisig", "9.9.9"),
         "The update package is signed as version 0.0.9, not 9.9.9 as the feed says"},
        {"this release offered as a later one", offered("/next.tar.gz", "next.minisig", "0.3.0"),
         "The update package is signed as version 0.2.0, not 0.3.0 as the feed says"},
        {"another platform's package", package("/next.tar.gz", "next.arm.minisig"),
         "The update package is signed for linux-aarch64, not linux-x86_64"},
        {"a comment naming no release", package("/next.tar.gz", "next.plain.minisig"),
         "The update signature's trusted comment names no release: voxtrel release"},
        {"the running version", offered("/next.tar.gz", "next.current.minisig", "0.1.0"),
         "The update's version 0.1.0 is not newer than the running version 0.1.0"},
        {"an older version", offered("/old.tar.gz", "old.minisig", "0.0.9"),
         "The update's version 0.0.9 is not newer than the running version 0.1.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = make_linux_updater(config())->download_and_install(
            c.update, [](const DownloadEvent&) {}, 30s);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
        expect_untouched();
    }
    // The release the comment names, for this platform, still goes in.
    auto installed = make_linux_updater(config())->download_and_install(
        package("/next.tar.gz"), [](const DownloadEvent&) {}, 30s);
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(snapshot(app_), snapshot(d / "next"));
}

// A package past the size limit is refused as it arrives, whether its length is announced or not;
// one of exactly the limit is taken.
TEST_F(UpdaterTest, RefusesAPackageLargerThanTheLimitAsItArrives) {
    // These routes serve a 1 TiB body, one with and one without an announced length, so only a
    // check made during the download can stop it in time.
    server_->route("/endless.tar.gz", {{"size", int64_t{1} << 40}, {"length", "none"}});
    server_->route("/huge.tar.gz", {{"size", int64_t{1} << 40}});
    struct Case {
        const char* path;
        uint64_t limit;
        std::string error;  // empty: installed
    };
    // A limit of 1 << 20 is reported as "1 MiB", while other limits are reported in bytes, such as
    // package_size_ - 1 below.
    const std::string mib = "The update package is larger than the 1 MiB the updater accepts";
    const std::string one_short =
        "The update package is larger than the " + std::to_string(package_size_ - 1) + " bytes the updater accepts";
    const Case cases[] = {
        {"/endless.tar.gz", 1 << 20, mib},
        {"/huge.tar.gz", 1 << 20, mib},
        {"/unsized.tar.gz", package_size_ - 1, one_short},
        {"/next.tar.gz", package_size_ - 1, one_short},
        {"/unsized.tar.gz", package_size_, ""},
        {"/next.tar.gz", package_size_, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " under " + std::to_string(c.limit));
        SetUp();  // a fresh 0.1.0 folder each round
        UpdaterConfig limited = config();
        limited.max_package_bytes = c.limit;
        Recorded r;
        auto result = make_linux_updater(limited)->download_and_install(package(c.path), recorder(r), 30s);
        // The bytes received stay within the limit even when the package is refused, so the
        // refusal happens as bytes arrive.
        EXPECT_LE(r.received, c.limit);
        if (c.error.empty()) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(snapshot(app_), snapshot(files_->path() / "next"));
            continue;
        }
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
        expect_untouched();
    }
}

// The legacy signature form signs the file's bytes themselves. They are checked through a map of
// the file, not read into memory: held to 32 MiB of data beyond what the process has, a check of
// a 96 MiB file still succeeds, and still sees a change to its last byte.
TEST_F(UpdaterTest, LegacyFormIsCheckedWithoutReadingTheFileIntoMemory) {
    TempDir dir;
    const fs::path big = dir.path() / "big.tar.gz";
    {
        std::ofstream out(big, std::ios::binary);
        std::string block(1 << 20, '\0');
        uint32_t state = 12345;
        for (int mib = 0; mib < 96; ++mib) {
            // Each byte is the top eight bits of a fixed-seed recurrence, so every run writes the
            // same 96 MiB file.
            for (char& c : block) c = static_cast<char>((state = state * 1103515245 + 12345) >> 24);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    sh("minisign -S -l -s " + (files_->path() / "release.key").string() + " -m " + big.string() + " -x " +
       (dir.path() / "big.minisig").string() + " -t '" + kNextComment + "'");
    const std::string signature = read_text(dir.path() / "big.minisig");

    // HeldData sets the soft data limit to the current VmData plus `more` and restores the
    // previous limits when it goes out of scope. With 32 MiB, a copy of the whole 96 MiB file on
    // the heap cannot be allocated.
    struct HeldData {
        rlimit before{};
        HeldData(uint64_t more) {
            ::getrlimit(RLIMIT_DATA, &before);
            rlimit held = before;
            held.rlim_cur = static_cast<rlim_t>(voxtrel::testing::status_kib("VmData")) * 1024 + more;
            EXPECT_EQ(::setrlimit(RLIMIT_DATA, &held), 0);
        }
        ~HeldData() { ::setrlimit(RLIMIT_DATA, &before); }
    };
    auto check = [&] {
        HeldData held(uint64_t{32} << 20);
        // The memory figures are only printed. Only the verification result is asserted.
        const int64_t rss = voxtrel::testing::status_kib("VmRSS");
        const int64_t anon = voxtrel::testing::status_kib("RssAnon");
        voxtrel::testing::reset_peak_rss();
        auto verified = verify_minisign(big, signature, release_key_);
        std::printf("legacy check of 96 MiB: peak %lld KiB above the %lld KiB before, anonymous %+lld KiB\n",
                    static_cast<long long>(voxtrel::testing::status_kib("VmHWM") - rss), static_cast<long long>(rss),
                    static_cast<long long>(voxtrel::testing::status_kib("RssAnon") - anon));
        return verified;
    };
    auto verified = check();
    ASSERT_TRUE(verified.ok()) << verified.error();
    // On success, verify_minisign returns the trusted comment.
    EXPECT_EQ(*verified, kNextComment);

    {
        // The lowest bit of the last byte is flipped in place, so the size stays the same.
        std::fstream edit(big, std::ios::binary | std::ios::in | std::ios::out);
        edit.seekg(-1, std::ios::end);
        const char last = static_cast<char>(edit.get());
        edit.seekp(-1, std::ios::end);
        edit.put(static_cast<char>(last ^ 1));
    }
    auto changed = check();
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error(), "The update signature does not match the downloaded file");
}

TEST_F(UpdaterTest, RefusesAFolderWithoutMarker) {
    fs::remove(app_ / kInstallMarker);
    // The snapshot is taken again, so expect_untouched compares against the folder without its
    // marker.
    before_ = snapshot(app_);
    auto result = make_linux_updater(config())->download_and_install(
        package("/next.tar.gz"), [](const DownloadEvent&) {}, 30s);
    ASSERT_FALSE(result.ok());
    // The error names both the folder and the missing marker.
    EXPECT_NE(result.error().find(app_.string()), std::string::npos) << result.error();
    EXPECT_NE(result.error().find(kInstallMarker), std::string::npos);
    expect_untouched();
}

TEST_F(UpdaterTest, RefusesASecondCallWhileOneRuns) {
    auto updater = make_linux_updater(config());
    support::Status first;
    std::thread running([&] {
        first = updater->download_and_install(
            package("/slow.tar.gz"), [](const DownloadEvent&) {}, 30s);
    });
    std::this_thread::sleep_for(500ms);  // the first is inside its 1.5 s stall
    auto second = updater->download_and_install(
        package("/next.tar.gz"), [](const DownloadEvent&) {}, 30s);
    running.join();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "An update is already being installed");
    // The refused second call does not disturb the first, which completes its install.
    EXPECT_TRUE(first.ok()) << first.error();
}

// An unprivileged user cannot install into a folder it cannot write. Run as root, the check runs
// in a forked child as the user nobody, since root may write anywhere.
TEST_F(UpdaterTest, RefusesAnUnwritableFolder) {
    auto refused = [&] {
        auto result = make_linux_updater(config())->download_and_install(
            package("/next.tar.gz"), [](const DownloadEvent&) {}, 30s);
        ASSERT_FALSE(result.ok());
        EXPECT_NE(result.error().find("is not writable"), std::string::npos) << result.error();
        EXPECT_NE(result.error().find(app_.string()), std::string::npos);
    };
    if (::geteuid() != 0) {
        // 0555 removes write permission from the folder. The permission is restored afterwards, so
        // the folder can be compared and removed.
        fs::permissions(app_, fs::perms(0555));
        refused();
        fs::permissions(app_, fs::perms(0755));
    } else {
        ::chmod(home_.path().c_str(), 0755);
        // The lambda's checks run in the child, and "passed" comes back only if they all held.
        EXPECT_EQ(voxtrel::testing::run_as_nobody(refused), "passed");
    }
    expect_untouched();
}

// What a killed install leaves beside the folder: the package of a real install in a child
// process, stalled half-way and killed. While the install runs its package stays; afterwards
// the next start removes it, and an unpacked staging folder too, but never a link.
TEST_F(UpdaterTest, KilledInstallsLeaveNothingForTheNextStart) {
    // The 120 s stall outlasts the 60 s wait below, so the child is still inside its download when
    // it is killed.
    server_->route("/stalled.tar.gz",
                   {{"file", (files_->path() / "next.tar.gz").string()}, {"stall_at", 100}, {"stall_ms", 120000}});
    // The environment variable is set only in the child run below. There the stalled install
    // targets the parent's folder and must never return, so any return is reported as a failure.
    if (const char* parent_app = std::getenv("VOXTREL_UPDATER_TEST_KILLED_APP")) {
        UpdaterConfig c = config();
        c.install_dir = parent_app;
        auto ended = make_linux_updater(c)->download_and_install(
            package("/stalled.tar.gz"), [](const DownloadEvent&) {}, 300s);
        ADD_FAILURE() << "the stalled install ended: " << (ended.ok() ? "installed" : ended.error());
        return;
    }
    auto leftovers = [&] {
        std::vector<std::string> names = names_in(home_.path());
        names.erase(std::remove(names.begin(), names.end(), "app"), names.end());
        return names;
    };
    // This same test binary is re-run, filtered to this test alone.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The killed child cannot remove its suite's folders: they go in one of ours, removed with it.
    TempDir child_tmp;
    voxtrel::testing::Child child(
        {self, "--gtest_filter=UpdaterTest.KilledInstallsLeaveNothingForTheNextStart"},
        {.out = voxtrel::testing::Stream::null,
         .err = voxtrel::testing::Stream::null,
         .env = {{"VOXTREL_UPDATER_TEST_KILLED_APP", app_.string()}, {"TMPDIR", child_tmp.str()}}});
    fs::path package;
    // The package beside the folder is a .tar.gz of at least 100 bytes, which means the download
    // has reached the stall.
    ASSERT_TRUE(voxtrel::testing::eventually(
        [&] {
            for (const auto& name : leftovers())
                if (name.ends_with(".tar.gz") && fs::file_size(home_.path() / name) >= 100)
                    package = home_.path() / name;
            return !package.empty();
        },
        60s));
    // The cleanup runs while the install is alive, and the test then expects the package that
    // install holds to remain.
    remove_update_leftovers(app_);
    EXPECT_TRUE(fs::exists(package));  // the running install holds it
    child.signal(SIGKILL);
    // A child killed by a signal reports 128 plus the signal number from wait.
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    // The kill leaves the package behind until the next cleanup.
    EXPECT_EQ(leftovers(), std::vector<std::string>{package.filename().string()});

    // The staging folder's name is built from the folder's own name, "app", like the package's.
    write_text(home_.path() / ".app-update-staging-abcdef" / "voxtrel", "half unpacked");
    TempDir elsewhere;
    write_text(elsewhere.path() / "keep", "precious");
    // The link has a package's name but points outside, to a file that must survive.
    fs::create_symlink(elsewhere.path() / "keep", home_.path() / ".app-update-linked.tar.gz");
    remove_update_leftovers(app_);
    // The cleanup removes the dead package and the staging folder, keeps the link and leaves both
    // its target and the installed folder unchanged.
    EXPECT_EQ(leftovers(), std::vector<std::string>{".app-update-linked.tar.gz"});
    EXPECT_EQ(read_text(elsewhere.path() / "keep"), "precious");
    EXPECT_EQ(snapshot(app_), before_);
}

}  // namespace
}  // namespace voxtrel::platform::test
