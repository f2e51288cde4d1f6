#include "test_support/loopback_server.h"
#include "test_support/source_tree.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

extern char** environ;

namespace voxtrel::testing {
namespace {

std::string script_path() { return (source_tree() / "tests/test_support/loopback_server.py").string(); }

}  // namespace

LoopbackServer::LoopbackServer(bool with_https) {
    std::vector<std::string> argv = {"python3", script_path()};
    if (with_https) {
        const std::string dir = certs_.str();
        const std::string made = command_output(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -keyout " + dir + "/key.pem -out " + dir + "/cert.pem 2>&1 && echo made");
        if (made.find("made") == std::string::npos) throw std::runtime_error("openssl failed: " + made);
        argv.insert(argv.end(), {"--cert", dir + "/cert.pem", "--key", dir + "/key.pem"});
    }
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    to_server_ = fdopen(in_pipe[1], "w");
    from_server_ = fdopen(out_pipe[0], "r");
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start python3");
    }
    char line[256];
    if (!fgets(line, sizeof line, from_server_)) throw std::runtime_error("loopback server did not start");
    const Json ports = Json::parse(line);
    http_port_ = ports.at("http").get<int>();
    if (ports.contains("https")) https_port_ = ports.at("https").get<int>();
}

LoopbackServer::~LoopbackServer() {
    if (to_server_) fclose(to_server_);
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    if (from_server_) fclose(from_server_);
}

std::string LoopbackServer::http_url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(path);
}

std::string LoopbackServer::https_url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + std::string(path);
}

Json LoopbackServer::command(const Json& request) {
    const std::string text = request.dump() + "\n";
    fputs(text.c_str(), to_server_);
    fflush(to_server_);
    std::string answer;
    char buffer[65536];
    while (fgets(buffer, sizeof buffer, from_server_)) {
        answer += buffer;
        if (!answer.empty() && answer.back() == '\n') break;
    }
    return Json::parse(answer);
}

void LoopbackServer::route(std::string_view path, Json behaviour) {
    behaviour["route"] = std::string(path);
    command(behaviour);
}

Json LoopbackServer::requests() { return command({{"requests", true}}).at("requests"); }

}  // namespace voxtrel::testing
