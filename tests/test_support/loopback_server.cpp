/*
 * Starts loopback_server.py as a child with piped standard input and output, then talks to it one
 * JSON object per line in each direction: the first line the script prints gives its ports, and
 * each request written afterwards gets one answer line back. With HTTPS, openssl first writes a
 * key and a self-signed certificate into certs_, and their paths are passed to the script. route
 * and requests are both built on command, so they share the same two streams.
 */
#include "test_support/loopback_server.h"
#include "test_support/source_tree.h"

#include <stdexcept>
#include <vector>

namespace voxtrel::testing {
namespace {

std::string script_path() { return (source_tree() / "tests/test_support/loopback_server.py").string(); }

}  // namespace

LoopbackServer::LoopbackServer(bool with_https) {
    std::vector<std::string> argv = {"python3", script_path()};
    if (with_https) {
        const std::string dir = certs_.str();
        // The trailing "&& echo made" prints its marker only when openssl succeeded, so finding it
        // in the output tells success from failure, while 2>&1 keeps openssl's own errors in the
        // text thrown below.
        const std::string made = command_output(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
            "-addext subjectAltName=IP:127.0.0.1 -keyout " +
            dir + "/key.pem -out " + dir + "/cert.pem 2>&1 && echo made");
        if (made.find("made") == std::string::npos) throw std::runtime_error("openssl failed: " + made);
        argv.insert(argv.end(), {"--cert", dir + "/cert.pem", "--key", dir + "/key.pem"});
    }
    server_ = std::make_unique<Child>(argv, SpawnOptions{.in = Stream::pipe, .out = Stream::pipe});
    to_server_ = fdopen(server_->take_in(), "w");
    from_server_ = fdopen(server_->take_out(), "r");
    char line[256];
    // The script's first line holds its ports as JSON, for example {"http": 40123, "https":
    // 40124}; a child that ends before printing one gives end of file here, and the constructor
    // throws.
    if (!fgets(line, sizeof line, from_server_)) throw std::runtime_error("loopback server did not start");
    const Json ports = Json::parse(line);
    http_port_ = ports.at("http").get<int>();
    if (ports.contains("https")) https_port_ = ports.at("https").get<int>();
}

LoopbackServer::~LoopbackServer() {
    if (to_server_) fclose(to_server_);
    // Closing to_server_ first gives the script end of input before server_'s destructor kills and
    // reaps it; from_server_ is closed only after the child is gone.
    server_.reset();  // killed and reaped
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
    // Reads until the text ends in a line end, because an answer longer than the buffer arrives in
    // several pieces; at end of stream the partial text is parsed as it is.
    while (fgets(buffer, sizeof buffer, from_server_)) {
        answer += buffer;
        if (!answer.empty() && answer.back() == '\n') break;
    }
    return Json::parse(answer);
}

void LoopbackServer::route(std::string_view path, Json behaviour) {
    // The path travels inside the behaviour object under "route", so one command message sets the
    // whole route.
    behaviour["route"] = std::string(path);
    command(behaviour);
}

Json LoopbackServer::requests() { return command({{"requests", true}}).at("requests"); }

}  // namespace voxtrel::testing
