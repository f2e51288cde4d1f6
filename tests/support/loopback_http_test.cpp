// The loopback HTTP client against a real server on 127.0.0.1: statuses and bodies, the body
// left unread, failures before and after the head, and no proxy ever.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "support/loopback_http.h"
#include "test_support/held_port.h"
#include "test_support/loopback_server.h"

namespace voxtrel::support {
namespace {

using namespace std::chrono_literals;
using Outcome = LoopbackAnswer::Outcome;
using voxtrel::testing::ScopedEnv;

uint16_t port_of(const voxtrel::testing::LoopbackServer& server) {
    const std::string url = server.http_url();
    return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// A fresh client for every request, so no connection or state is shared between cases; only the
// total limit varies, and it defaults to 2000 ms.
LoopbackAnswer get(uint16_t port, const std::string& path, bool read_body, std::chrono::milliseconds total = 2000ms) {
    auto client = loopback_http_client(500ms, total);
    EXPECT_TRUE(client.ok());
    LoopbackRequest request;
    request.port = port;
    request.path = path;
    request.read_body = read_body;
    return loopback_request(*client, request);
}

TEST(LoopbackHttp, AnswersFailuresAndTheUnreadBody) {
    // A proxy that answers nothing: going through it would fail every case.
    voxtrel::testing::HeldPort nothing_there;
    ScopedEnv proxy("http_proxy", nothing_there.url().c_str());
    ScopedEnv no_proxy("no_proxy", nullptr);
    voxtrel::testing::TempDir dir;
    const std::string garbled = (dir.path() / "garbled").string();
    // 0xff can never appear in UTF-8, so the expected body shows it replaced by U+FFFD, the bytes
    // EF BF BD.
    std::ofstream(garbled, std::ios::binary) << "hello \xff";
    voxtrel::testing::LoopbackServer server;
    ASSERT_TRUE(server.running());
    server.route("/ok", {{"file", garbled}});
    server.route("/teapot", {{"status", 418}, {"text", "short and stout"}});
    // The head comes only after 6000 ms, past the 2000 ms total, so the client gives up with no
    // status.
    server.route("/slow-head", {{"head_delay_ms", 6000}, {"text", "late"}});
    // The head, and so status 200, arrives before the connection closes after 1000 of the 100000
    // bytes. The case therefore ends as body_failed, not no_answer.
    server.route("/cut", {{"size", 100000}, {"close_after", 1000}});
    // Stalls for 8000 ms after 10 bytes; the case does not read the body, so it must return as
    // soon as the head is in.
    server.route("/endless", {{"size", 100000}, {"stall_at", 10}, {"stall_ms", 8000}});
    const uint16_t port = port_of(server);

    struct Case {
        const char* path;
        bool read_body;
        Outcome outcome;
        long status;
        std::string body;
    };
    const Case cases[] = {
        {"/ok", true, Outcome::answered, 200, "hello \xEF\xBF\xBD"},  // invalid UTF-8 replaced
        {"/teapot", true, Outcome::answered, 418, "short and stout"},
        {"/missing", false, Outcome::answered, 404, ""},
        {"/slow-head", true, Outcome::no_answer, 0, ""},  // the total timeout, before any head
        {"/cut", true, Outcome::body_failed, 200, ""},
        {"/endless", false, Outcome::answered, 200, ""},  // the head is enough: no wait for the body
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto began = std::chrono::steady_clock::now();
        const LoopbackAnswer answer = get(port, c.path, c.read_body);
        EXPECT_EQ(answer.outcome, c.outcome) << answer.error;
        EXPECT_EQ(answer.status, c.status);
        // Only an answered case carries a body to compare; every failed case must explain itself
        // in error instead.
        if (c.outcome == Outcome::answered) EXPECT_EQ(answer.body, c.body);
        else EXPECT_FALSE(answer.error.empty());
        // 4000 ms is twice the total limit yet under either stall, so a client that waited for the
        // server would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 4000ms);  // well short of the stalls
    }
    // Six routes requested, six requests seen, so even the 404 and the timed-out head went
    // straight to the server and not through the proxy.
    EXPECT_EQ(server.requests().size(), std::size(cases)) << "every request reached the server itself";
}

// A body of the limit is read; one byte more, announced or not, ends the exchange with an error.
TEST(LoopbackHttp, TheBodyIsReadUpToItsLimit) {
    voxtrel::testing::LoopbackServer server;
    ASSERT_TRUE(server.running());
    const std::string full(1000, 'a');
    server.route("/full", {{"text", full}});
    // 1001 bytes, one over the limit. The unsized route sends no length, so the client must notice
    // while reading. The 418 route shows the limit holds whatever the status, and that the status
    // read from the head is still reported.
    server.route("/over", {{"text", full + "a"}});
    server.route("/over-unsized", {{"text", full + "a"}, {"length", "none"}});
    server.route("/teapot-over", {{"status", 418}, {"text", full + "a"}});
    const uint16_t port = port_of(server);
    struct Case {
        const char* path;
        Outcome outcome;
        long status;
    };
    for (const Case& c :
         {Case{"/full", Outcome::answered, 200}, Case{"/over", Outcome::body_failed, 200},
          Case{"/over-unsized", Outcome::body_failed, 200}, Case{"/teapot-over", Outcome::body_failed, 418}}) {
        SCOPED_TRACE(c.path);
        auto client = loopback_http_client(500ms, 2000ms);
        ASSERT_TRUE(client.ok());
        LoopbackRequest request;
        request.port = port;
        request.path = c.path;
        request.read_body = true;
        request.body_limit = 1000;
        const LoopbackAnswer answer = loopback_request(*client, request);
        EXPECT_EQ(answer.outcome, c.outcome) << answer.error;
        EXPECT_EQ(answer.status, c.status);
        // Every over-limit case must give the same error, naming the limit of 1000 bytes that was
        // set.
        if (c.outcome == Outcome::answered) EXPECT_EQ(answer.body, full);
        else EXPECT_EQ(answer.error, "the answer is larger than 1000 bytes");
    }
}

TEST(LoopbackHttp, NothingListening) {
    auto client = loopback_http_client(500ms, 2000ms);
    ASSERT_TRUE(client.ok());
    LoopbackRequest request;
    request.method = "POST";
    voxtrel::testing::HeldPort nothing_there;  // held, so no other program can listen there meanwhile
    ASSERT_TRUE(nothing_there.held());
    request.port = nothing_there.port();
    request.body = "{}";
    request.content_type = "application/json";
    const LoopbackAnswer answer = loopback_request(*client, request);
    // Refused before any head, so the status stays 0, and the POST body and content type never
    // matter.
    EXPECT_EQ(answer.outcome, Outcome::no_answer);
    EXPECT_EQ(answer.status, 0);
    EXPECT_FALSE(answer.error.empty());
}

}  // namespace
}  // namespace voxtrel::support
