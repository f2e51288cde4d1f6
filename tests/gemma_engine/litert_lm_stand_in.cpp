// A stand-in for the LiteRT-LM runtime program, for tests only: `litert-lm serve --host
// 127.0.0.1 --port N` serves POST /v1/chat/completions (HTTP/1.1 with Content-Length, one
// connection at a time). It finds the model from the request's "model" (before the comma)
// through the link $LITERT_LM_DIR/models/<id>/model.litertlm, checks the WAV file in the
// request and answers {"choices":[{"message":{"content":...}}]} with the text the model file
// holds.
//
// Its behaviour comes from inherited environment variables:
//   LITERT_STAND_IN_START   never-listen | listen-late:<ms> | exit:<status>
//   LITERT_STAND_IN_WARMUP  how to answer the first request (the warm-up), and
//   LITERT_STAND_IN_ANSWER  every later one: ok (default) | http500:<body> | not-json | refusal |
//                           no-content | null-content | blank-content | slow:<ms> |
//                           endless (a chunked answer without end) | endless-length (an
//                           answer of 1 GiB by its Content-Length, sent without end)
//   LITERT_STAND_IN_RECORD  a path: at start it writes a JSON record there (pid, exe, arguments,
//                           environment, open descriptors), and each request's bytes to
//                           <path>.request-<n> (n from 1).
//   STAND_IN_SHAPE          how its processes are laid out (stand_in_http.h: serve_in_shape)
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "test_support/stand_in_http.h"

extern char** environ;

using namespace voxtrel::test_support;

namespace {

using nlohmann::json;

// Copies exactly the bytes readlink returns, because readlink adds no terminating NUL; a failed
// call gives an empty string and a target longer than 4096 bytes comes back cut short.
std::string read_link(const std::string& path) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Taken before this program opens anything of its own.
std::map<std::string, std::string> open_descriptors() {
    // Keyed by descriptor number as text, so the JSON lists them in string order, where "10" sorts
    // before "2".
    std::map<std::string, std::string> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return out;
    // The descriptor of the directory being listed exists only while this loop runs, so it is left
    // out of the result.
    const std::string own = std::to_string(::dirfd(dir));
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == own) continue;
        out[name] = read_link("/proc/self/fd/" + name);
    }
    ::closedir(dir);
    return out;
}

// The record holds the pid, the executable's path, the arguments after argv[0], the whole
// environment and the descriptor map taken earlier by the caller.
void write_record(const std::string& path, int argc, char** argv, const std::map<std::string, std::string>& fds) {
    json record;
    record["pid"] = ::getpid();
    record["exe"] = read_link("/proc/self/exe");
    record["args"] = json::array();
    for (int i = 1; i < argc; ++i) record["args"].push_back(argv[i]);
    record["env"] = json::object();
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const size_t eq = entry.find('=');
        // An environment entry without '=' is stored under its whole text with an empty value.
        record["env"][entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    record["fds"] = fds;
    // The JSON is written to a ".tmp" file and then renamed, so anything polling the path sees
    // either no record or a complete one. The replace handler lets the dump succeed when an
    // argument or variable is not valid UTF-8, where the default handler would throw.
    std::ofstream(path + ".tmp") << record.dump(-1, ' ', false, json::error_handler_t::replace);
    std::rename((path + ".tmp").c_str(), path.c_str());
}

// Decodes in groups of four characters, each giving 24 bits and then three bytes. The length must
// be a multiple of 4. '=' is accepted only in the third or fourth place of the last group. A final
// group with one '=' yields two bytes, and one with two '=' yields one byte. Empty input decodes
// to an empty string with ok set.
std::string base64_decode(const std::string& text, bool& ok) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    ok = text.size() % 4 == 0;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; ok && i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
            } else if (pad || (v[k] = value(c)) < 0) {
                ok = false;
            }
        }
        if (!ok) break;
        const uint32_t n = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
        out += static_cast<char>(n >> 16);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(n & 0xff);
    }
    return out;
}

// Reads little-endian values. The top byte is widened to uint32_t before shifting by 24 so that it
// cannot reach the sign bit of an int. Callers must have at least at+4 bytes (or at+2 for u16_at);
// wav_problem's 44-byte check covers every offset it reads.
uint32_t u32_at(const std::string& b, size_t at) {
    return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 | static_cast<uint8_t>(b[at + 2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint16_t u16_at(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

// Empty when the bytes are the 16 kHz mono 16-bit WAV file the app sends.
std::string wav_problem(const std::string& wav) {
    // 44 bytes is the canonical header: a RIFF chunk, a 16-byte fmt chunk and the data chunk
    // header, with nothing in between.
    if (wav.size() < 44) return "shorter than a header";
    if (wav.compare(0, 4, "RIFF") || wav.compare(8, 8, "WAVEfmt ") || wav.compare(36, 4, "data")) return "bad tags";
    // The RIFF size counts everything after its first 8 bytes.
    if (u32_at(wav, 4) != wav.size() - 8) return "bad RIFF size";
    // Requires fmt size 16, format 1 (PCM), 1 channel, 16000 Hz, a byte rate of 32000 (16000
    // samples × 1 channel × 2 bytes), block align 2 and 16 bits per sample.
    if (u32_at(wav, 16) != 16 || u16_at(wav, 20) != 1 || u16_at(wav, 22) != 1 || u32_at(wav, 24) != 16000 ||
        u32_at(wav, 28) != 32000 || u16_at(wav, 32) != 2 || u16_at(wav, 34) != 16)
        return "not 16 kHz mono 16-bit PCM";
    // The data chunk must fill the rest of the file, so trailing chunks or a mismatched size are
    // rejected.
    if (u32_at(wav, 40) != wav.size() - 44) return "bad data size";
    return "";
}

struct Reply {
    int status = 200;
    std::string reason = "OK";
    std::string body;
};

Reply error_reply(int status, const std::string& reason, const std::string& message) {
    return {status, reason, json{{"error", message}}.dump()};
}

Reply answer(const std::string& body, const std::string& mode) {
    json request = json::parse(body, nullptr, false);
    if (request.is_discarded() || !request.is_object()) return error_reply(400, "Bad Request", "body is not JSON");
    // The model field is cut at the first comma; with no comma, find gives npos and the whole
    // value is kept.
    const std::string model = request.value("model", "");
    std::string id = model.substr(0, model.find(','));
    // Each '/' becomes "--", and the search resumes two characters on so that it skips the
    // inserted dashes; "org/name" becomes "org--name".
    for (size_t at = id.find('/'); at != std::string::npos; at = id.find('/', at + 2)) id.replace(at, 1, "--");
    const std::string link = env_or("LITERT_LM_DIR", "") + "/models/" + id + "/model.litertlm";
    std::ifstream model_file(link, std::ios::binary);
    // An empty id would name ".../models//model.litertlm", so it is refused even if that path
    // could be opened.
    if (id.empty() || !model_file) return error_reply(404, "Not Found", "no model at " + link);
    // The whole model file becomes the answer's content.
    const std::string text((std::istreambuf_iterator<char>(model_file)), {});

    std::string audio;
    bool found_audio = false;
    try {
        // Only the first message is searched. at() throws on a missing key or wrong type, and the
        // catch turns any such shape into the "no input_audio part" reply. When several parts
        // match, the last one wins.
        for (const auto& part : request.at("messages").at(0).at("content"))
            if (part.value("type", "") == "input_audio" && part.at("input_audio").value("format", "") == "wav") {
                audio = part.at("input_audio").at("data").get<std::string>();
                found_audio = true;
            }
    } catch (const json::exception&) {}
    if (!found_audio) return error_reply(400, "Bad Request", "no input_audio part");
    bool decoded = false;
    const std::string wav = base64_decode(audio, decoded);
    if (!decoded) return error_reply(400, "Bad Request", "audio is not base64");
    if (auto problem = wav_problem(wav); !problem.empty()) return error_reply(400, "Bad Request", "wav: " + problem);

    // Failure modes are applied only after the request has passed validation, so a malformed
    // request still gets a 400 in every mode. http500 sends the text after the colon as the body.
    if (mode.rfind("http500:", 0) == 0) return {500, "Server Error", mode.substr(8)};
    if (mode == "not-json") return {200, "OK", "<html>not json</html>"};
    json content = text;
    if (mode == "refusal") content = "I'm sorry, but you haven't provided the audio.";
    if (mode == "null-content") content = nullptr;
    if (mode == "blank-content") content = " \n\t ";
    json message = json::object();
    if (mode != "no-content") message["content"] = content;
    // The delay comes after the reply body has been built and before anything is sent.
    if (mode.rfind("slow:", 0) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(mode.c_str() + 5)));
    return {200, "OK", json{{"choices", json::array({json{{"message", message}}})}}.dump()};
}

}  // namespace

int main(int argc, char** argv) {
    // Descriptors are listed before write_record or the request files open anything of their own.
    const auto fds = open_descriptors();
    const std::string record = env_or("LITERT_STAND_IN_RECORD", "");
    if (!record.empty()) write_record(record, argc, argv, fds);

    const std::string start = env_or("LITERT_STAND_IN_START", "");
    // The start modes are checked before the arguments, so exit:<status> returns its status even
    // when the arguments are wrong.
    if (start.rfind("exit:", 0) == 0) return std::atoi(start.c_str() + 5);
    if (start == "never-listen")
        for (;;) ::pause();
    if (start.rfind("listen-late:", 0) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(start.c_str() + 12)));

    int port = -1;
    if (argc < 2 || std::strcmp(argv[1], "serve") != 0) {
        std::fprintf(stderr, "usage: litert-lm serve --host 127.0.0.1 --port N\n");
        return 2;
    }
    // The scan starts after "serve", and the last --port wins. A value that is not a number gives
    // 0, which is refused on the next line.
    for (int i = 2; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (port <= 0) return 2;

    return serve_in_shape(port, [&](int listener) {

        // Both modes are read once, inside the serving callback, and hold for every connection it
        // accepts.
        const std::string warm_up_mode = env_or("LITERT_STAND_IN_WARMUP", "ok");
        const std::string later_mode = env_or("LITERT_STAND_IN_ANSWER", "ok");
        int served = 0;
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) continue;
            std::string raw;
            if (read_http_request(fd, raw)) {
                // Every request that is read is counted and recorded, including ones to unknown
                // routes, so the warm-up mode applies to whichever request comes first.
                ++served;
                if (!record.empty()) std::ofstream(record + ".request-" + std::to_string(served), std::ios::binary) << raw;
                const size_t head_end = raw.find("\r\n\r\n");
                const std::string request_line = raw.substr(0, raw.find("\r\n"));
                const std::string& mode = served == 1 ? warm_up_mode : later_mode;
                // Endless modes are applied before any routing, so they hit every route. The flag
                // is true only for exactly "endless" and false for "endless-length".
                if (mode.rfind("endless", 0) == 0) {
                    send_endless_reply(fd, mode == "endless");
                    ::close(fd);
                    continue;
                }
                // The request line must begin with this exact text, so a POST using HTTP/1.0 gets
                // the 404.
                Reply reply = request_line.rfind("POST /v1/chat/completions HTTP/1.1", 0) == 0
                                  ? answer(raw.substr(head_end + 4), mode)
                                  : error_reply(404, "Not Found", "unknown route " + request_line);
                send_all(fd, http_reply(reply.status, reply.reason, reply.body));
            }
            ::close(fd);
        }
    });
}
