// A stand-in for llama-server, for tests only: serves GET /health and POST /v1/chat/completions
// on 127.0.0.1 at its --port (one connection at a time).
//   LLAMA_STAND_IN_DIR   a folder: "args" (one argument a line), "fds" (open descriptors at start),
//                        "pid", "exe" (the program's own path), and each request's raw bytes as
//                        request-<n>
//   LLAMA_STAND_IN_MODE  echo (default) | health503:<n> | gate:<file> | never-listen | exit:<status> |
//                        think | no-choices | null-content | http500 | not-json | length | slow:<ms> |
//                        repeat:<n> (the echo n times) | endless (a chunked answer without end) |
//                        endless-length (an answer of 1 GiB by its Content-Length, sent without end)
//   STAND_IN_SHAPE       how its processes are laid out (stand_in_http.h: serve_in_shape)
// echo answers the text between "Transcript:\n" and "\n\nFormatted text:" of the user message.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "test_support/stand_in_http.h"

using namespace voxtrel::test_support;

namespace {

using nlohmann::json;

void record_start(const std::string& dir, int argc, char** argv) {
    std::string fds;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        const std::string own = std::to_string(::dirfd(d));
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && name != own) fds += name + "\n";
        }
        ::closedir(d);
    }
    std::ofstream(dir + "/fds") << fds;
    std::ofstream(dir + "/pid") << ::getpid();
    std::error_code ec;
    std::ofstream(dir + "/exe") << std::filesystem::read_symlink("/proc/self/exe", ec).string();
    std::ofstream args(dir + "/args");
    for (int i = 1; i < argc; ++i) args << argv[i] << "\n";
}

std::string completion(const std::string& body, const std::string& mode) {
    if (mode == "http500") return http_reply(500, "Oops", R"({"error":{"message":"boom"}})");
    if (mode == "not-json") return http_reply(200, "OK", "<html>not json</html>");
    if (mode == "no-choices") return http_reply(200, "OK", R"({"id":"x"})");
    if (mode.rfind("slow:", 0) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(mode.c_str() + 5)));
    std::string transcript;
    json request = json::parse(body, nullptr, false);
    if (!request.is_discarded()) {
        const std::string user = request["messages"][1].value("content", "");
        const size_t from = user.find("Transcript:\n");
        const size_t to = user.rfind("\n\nFormatted text:");
        if (from != std::string::npos && to != std::string::npos && to >= from + 12)
            transcript = user.substr(from + 12, to - from - 12);
    }
    json content = transcript;
    if (mode == "think") content = "<think>plan</think>" + transcript + "<think>unfinished";
    if (mode == "null-content") content = nullptr;
    if (mode.rfind("repeat:", 0) == 0) {
        std::string repeated;
        for (int i = std::atoi(mode.c_str() + 7); i > 0; --i) repeated += transcript + " ";
        content = repeated;
    }
    json choice{{"message", {{"content", content}, {"role", "assistant"}}},
                {"finish_reason", mode == "length" ? "length" : "stop"}};
    return http_reply(200, "OK", json{{"choices", json::array({choice})}}.dump());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = env_or("LLAMA_STAND_IN_DIR", "");
    if (!dir.empty()) record_start(dir, argc, argv);
    const std::string mode = env_or("LLAMA_STAND_IN_MODE", "echo");
    if (mode.rfind("exit:", 0) == 0) return std::atoi(mode.c_str() + 5);
    if (mode == "never-listen")
        for (;;) ::pause();
    int port = -1;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (port <= 0) return 2;
    return serve_in_shape(port, [&](int listener) {
        int unready = mode.rfind("health503:", 0) == 0 ? std::atoi(mode.c_str() + 10) : 0;
        const std::string gate = mode.rfind("gate:", 0) == 0 ? mode.substr(5) : "";
        int served = 0;
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) continue;
            std::string raw;
            if (read_http_request(fd, raw)) {
                const std::string line = raw.substr(0, raw.find("\r\n"));
                if (line.rfind("GET /health ", 0) == 0) {
                    const bool closed = !gate.empty() && !std::filesystem::exists(gate);
                    if (unready > 0 || closed) {
                        --unready;
                        send_all(fd, http_reply(503, "Service Unavailable", R"({"error":"loading"})"));
                    } else {
                        send_all(fd, http_reply(200, "OK", R"({"status":"ok"})"));
                    }
                } else {
                    ++served;
                    if (!dir.empty()) std::ofstream(dir + "/request-" + std::to_string(served), std::ios::binary) << raw;
                    const bool completions = line.rfind("POST /v1/chat/completions ", 0) == 0;
                    if (completions && mode.rfind("endless", 0) == 0) send_endless_reply(fd, mode == "endless");
                    else
                        send_all(fd, completions ? completion(raw.substr(raw.find("\r\n\r\n") + 4), mode)
                                                 : http_reply(404, "Not Found", "{}"));
                }
            }
            ::close(fd);
        }
    });
}
