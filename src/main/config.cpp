/*
 * Builds the fixed AppConfig and hands it to start-up from a thread of its own. build_app_config
 * fills every field from literals and build-time macros, and content_security_policy joins the
 * page's policy directives into one header value. build_config_on_config_thread runs the build on
 * an 8 MiB-stack thread, waits for it, and turns any exception into a line on standard error and
 * exit status 101. A failure travels back through a ConfigJob that both threads share, read only
 * after the join.
 */
#include "main/config.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#ifndef VOXTREL_UPDATE_SERVER
// Each of these defaults applies only when the build does not define the macro itself.
#define VOXTREL_UPDATE_SERVER "https://voxtrel.app"
#endif
#ifndef VOXTREL_UPDATER_PUBKEY
#define VOXTREL_UPDATER_PUBKEY ""
#endif
#ifndef VOXTREL_UPDATER_MAX_PACKAGE_MIB
#define VOXTREL_UPDATER_MAX_PACKAGE_MIB 512
#endif
#ifndef VOXTREL_VERSION
#define VOXTREL_VERSION "0.1.0"
#endif

namespace voxtrel::main {

std::string content_security_policy() {
    // The page talks to the backend only through the shell's message channel, which no
    // connect-src governs; fonts ship with the page. Scripts come from our own files only.
    static const char* const kDirectives[] = {
        "default-src 'self'",
        "script-src 'self'",
        "connect-src 'self'",
        "img-src 'self' data:",
        "style-src 'self' 'unsafe-inline'",
        "font-src 'self' data:",
        "object-src 'none'",
        "base-uri 'self'",
        "form-action 'none'",
        "frame-ancestors 'none'",
    };
    std::string policy;
    for (const char* d : kDirectives) {
        // The separator goes before every directive but the first, so the value has no leading or
        // trailing "; ": the first two directives give "default-src 'self'; script-src 'self'".
        if (!policy.empty()) policy += "; ";
        policy += d;
    }
    return policy;
}

AppConfig build_app_config() {
    // Any value, even an empty one, counts as set, since only getenv's null result is tested.
    if (std::getenv("VOXTREL_TEST_FAIL_CONFIG"))
        throw std::runtime_error("configuration failure requested by the test hook");
    AppConfig c;
    c.product_name = "Voxtrel";
    c.version = VOXTREL_VERSION;
    c.identifier = "com.voxtrel";
    c.description = "Voice-to-text dictation for Linux";
    c.package_name = "voxtrel";
    // Copies identifier, product_name and version as they stand at this point, so those three must
    // be assigned above this line.
    c.bundle_info = {
        {"CFBundleIdentifier", c.identifier},
        {"CFBundleName", c.product_name},
        {"CFBundleDisplayName", c.product_name},
        {"CFBundlePackageType", "APPL"},
        {"CFBundleShortVersionString", c.version},
        {"CFBundleVersion", c.version},
        {"NSMicrophoneUsageDescription", "Voxtrel needs microphone access to transcribe your voice."},
        {"NSSpeechRecognitionUsageDescription", "Voxtrel uses Apple Speech for on-device dictation."},
        {"NSAccessibilityUsageDescription",
         "Voxtrel needs accessibility access to inject transcribed text system-wide."},
    };
    c.icons = {"icons/icon.icns", "icons/icon.ico",    "icons/icon.png",
               "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"};
    c.dev_url = "http://127.0.0.1:5173";
    c.frontend_dist = "../dist";

    platform::WindowOptions main;
    main.label = "main";
    main.title = c.product_name;
    main.url = "index.html";
    main.width = 900;
    main.height = 620;
    c.windows = {main};

    c.content_security_policy = content_security_policy();
    // Joined by the compiler: GCC 12 takes the same sum at run time for a copy past the end of a
    // string (a false -Warray-bounds).
    c.updater_endpoints = {VOXTREL_UPDATE_SERVER "/releases/latest.json"};
    c.updater_pubkey = VOXTREL_UPDATER_PUBKEY;
    // The shift happens in 64 bits, so sizes of 4096 MiB and more do not overflow: the default 512
    // gives 512 × 1,048,576 = 536,870,912 bytes.
    c.updater_max_package_bytes = uint64_t{VOXTREL_UPDATER_MAX_PACKAGE_MIB} << 20;
    c.deep_link_schemes = {"voxtrel"};
    c.page_scheme = "app";
    return c;
}

namespace {

// Written only by config_thread and read by the caller only after pthread_join, so the two threads
// never touch it at the same time.
struct ConfigJob {
    AppConfig config;
    std::string failure;
    bool failed = false;
};

void* config_thread(void* arg) {
    auto* job = static_cast<ConfigJob*>(arg);
    // Every exception is caught here so none leaves the thread; the caller learns of it only
    // through failed and failure.
    try {
        job->config = build_app_config();
    } catch (const std::exception& e) {
        job->failed = true;
        job->failure = e.what();
    } catch (...) {
        job->failed = true;
        job->failure = "unknown fault";
    }
    return nullptr;
}

}  // namespace

AppConfig build_config_on_config_thread() {
    constexpr size_t kStack = 8u * 1024u * 1024u;  // 8,388,608 bytes
    ConfigJob job;
    pthread_attr_t attr;
    pthread_t thread;
    // The && chain stops at the first call that fails, so no thread is ever started without the 8
    // MiB stack size set.
    bool created = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, kStack) == 0 &&
                   pthread_create(&thread, &attr, config_thread, &job) == 0;
    pthread_attr_destroy(&attr);
    if (!created) {
        std::fputs("voxtrel: fatal error: unable to create thread with 8MiB stack\n", stderr);
        std::exit(101);
    }
    pthread_join(thread, nullptr);
    if (job.failed) {
        std::fprintf(stderr, "voxtrel: the generated application context failed during creation: %s\n",
                     job.failure.c_str());
        std::exit(101);
    }
    return std::move(job.config);
}

}  // namespace voxtrel::main
