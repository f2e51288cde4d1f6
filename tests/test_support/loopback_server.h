#pragma once
// A real HTTP server on 127.0.0.1 in a child process (loopback_server.py), steered by the test:
// routes with chosen bodies, lengths, pauses, statuses and redirects, an optional HTTPS listener
// with a certificate made for it by openssl, and a record of every request it received.
#include <sys/types.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "support/json.h"
#include "test_support/spawn.h"
#include "test_support/temp_dir.h"

namespace voxtrel::testing {

class LoopbackServer {
public:
    // `with_https`: also an HTTPS listener whose self-signed certificate is ca_file().
    explicit LoopbackServer(bool with_https = false);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    bool running() const { return http_port_ != 0; }
    std::string http_url(std::string_view path = "") const;
    std::string https_url(std::string_view path = "") const;
    std::string ca_file() const { return (certs_.path() / "cert.pem").string(); }

    // Serves `behaviour` (the keys of loopback_server.py's routes) at `path` on both listeners.
    void route(std::string_view path, Json behaviour = Json::object());
    Json requests();  // [{"listener", "method", "path", "headers"}] in arrival order

private:
    Json command(const Json& request);

    TempDir certs_;
    std::unique_ptr<Child> server_;
    FILE* to_server_ = nullptr;
    FILE* from_server_ = nullptr;
    int http_port_ = 0;
    int https_port_ = 0;
};

// Unsets the proxy variables for the object's lifetime: libcurl would send even 127.0.0.1
// through http_proxy.
class NoProxy {
    ScopedEnv http_{"http_proxy", nullptr}, upper_http_{"HTTP_PROXY", nullptr}, https_{"https_proxy", nullptr},
        all_{"all_proxy", nullptr}, upper_https_{"HTTPS_PROXY", nullptr}, upper_all_{"ALL_PROXY", nullptr},
        no_{"no_proxy", nullptr}, upper_no_{"NO_PROXY", nullptr};
};

}  // namespace voxtrel::testing
