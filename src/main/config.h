#pragma once
// The application configuration compiled into the program: identity, the window that exists
// from start-up, the page's content security policy, the updater's and deep links' settings.
// Built once at start-up on a thread of its own; nothing in it changes at run time.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell/shell.h"

namespace voxtrel::main {

struct AppConfig {
    std::string product_name;  // also the main window title and the page title
    std::string version;
    std::string identifier;  // single-instance name, data folder name
    std::string description;
    std::string package_name;
    // Identity and the texts of the permission prompts, in order (key, value).
    std::vector<std::pair<std::string, std::string>> bundle_info;
    std::vector<std::string> icons;
    std::string dev_url;                           // the development page server
    std::string frontend_dist;                     // the built page, relative to the web folder's configuration
    std::vector<platform::WindowOptions> windows;  // exactly one: "main"
    std::string content_security_policy;
    std::vector<std::string> updater_endpoints;
    std::string updater_pubkey;  // Base64 of a minisign public-key file; empty: none configured
    // The largest update package downloaded (VOXTREL_UPDATER_MAX_PACKAGE_MIB).
    uint64_t updater_max_package_bytes = 0;
    std::vector<std::string> deep_link_schemes;
    std::string page_scheme;  // the page's own origin is <page_scheme>://localhost/
};

// The configuration value. Throws only when the test hook VOXTREL_TEST_FAIL_CONFIG is set.
AppConfig build_app_config();

// build_app_config on a thread with an 8 MiB stack, waited for. Does not return on failure:
// "unable to create thread with 8MiB stack" or a line saying the generated application context
// failed during creation goes to standard error and the process exits with status 101.
AppConfig build_config_on_config_thread();

// The policy as a header value, directive by directive.
std::string content_security_policy();

}  // namespace voxtrel::main
