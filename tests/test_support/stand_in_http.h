#pragma once
// The plain-socket HTTP of the stand-in helper servers (a separate program each, so nothing of
// the app's own client is used): one request per connection, answered and closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>

namespace voxtrel::test_support {

inline std::string env_or(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

// A listening socket on 127.0.0.1:port, or -1. With STAND_IN_REUSEPORT set, another socket of
// the same user may join the port (SO_REUSEPORT), as servers that run several listeners allow.
inline int listen_on_loopback(int port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (std::getenv("STAND_IN_REUSEPORT")) ::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 16) != 0) {
        ::close(listener);
        return -1;
    }
    return listener;
}

// Serves `port` with `serve` (which never returns) in the process layout that STAND_IN_SHAPE
// names, as real servers lay themselves out:
//   (unset)         one process binds and serves
//   fork-then-bind  the process forks; the child binds and serves, the parent waits for it
//   fork-and-close  the process binds, forks a child that serves, closes its copy and waits
//   keep-listener   the process binds, forks a child that serves, keeps its copy and waits
//   pre-fork:<n>    the process binds and forks n workers that all serve, and waits
//   daemonize       the process forks; the child leaves the session (setsid) and forks the server;
//                   both of them exit at once, the server is reparented
//   bind-then-daemonize  the same, after the process bound the port: the server serves the
//                   listener it inherited
//   setsid          the process leaves its session itself (setsid) and serves; exits 4 when refused
// With STAND_IN_UNDUMPABLE set, the server makes itself not dumpable first, as a set-user-ID
// program or one with file capabilities is: only root may read its open files then.
// The answer is the exit status of the process that started.
inline int serve_in_shape(int port, const std::function<void(int listener)>& serve) {
    if (std::getenv("STAND_IN_UNDUMPABLE")) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    const std::string shape = env_or("STAND_IN_SHAPE", "");
    auto wait_all = [] {
        int status = 0;
        while (::wait(&status) > 0) {}
        return 0;
    };
    auto serve_in_child = [&](int listener) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            serve(listener);
            ::_exit(0);
        }
        return pid;
    };
    if (shape == "fork-then-bind") {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int listener = listen_on_loopback(port);
            if (listener < 0) ::_exit(3);
            serve(listener);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    if (shape == "daemonize") {
        if (::fork() == 0) {
            ::setsid();
            if (::fork() == 0) {
                const int listener = listen_on_loopback(port);
                if (listener >= 0) serve(listener);
            }
            ::_exit(0);
        }
        return 0;
    }
    if (shape == "setsid" && ::setsid() < 0) return 4;
    const int listener = listen_on_loopback(port);
    if (listener < 0) return 3;
    if (shape == "bind-then-daemonize") {
        if (::fork() == 0) {
            ::setsid();
            if (::fork() == 0) serve(listener);
            ::_exit(0);
        }
        return 0;
    }
    if (shape == "fork-and-close" || shape == "keep-listener") {
        serve_in_child(listener);
        if (shape == "fork-and-close") ::close(listener);
        return wait_all();
    }
    if (shape.rfind("pre-fork:", 0) == 0) {
        for (int n = std::atoi(shape.c_str() + 9); n > 0; --n) serve_in_child(listener);
        return wait_all();
    }
    serve(listener);
    return 0;
}

inline bool send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Reads the head and the Content-Length body into `raw`, answering "Expect: 100-continue".
// False when the peer closed before a whole head (a readiness probe that only connects).
inline bool read_http_request(int fd, std::string& raw) {
    char buf[65536];
    size_t head_end;
    while ((head_end = raw.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        raw.append(buf, static_cast<size_t>(n));
    }
    std::string head = raw.substr(0, head_end);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t length = 0;
    if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    if (head.find("\r\nexpect: 100-continue") != std::string::npos) send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    while (raw.size() < head_end + 4 + length) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
    }
    return true;
}

inline std::string http_reply(int status, const std::string& reason, const std::string& json_body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(json_body.size()) +
           "\r\nConnection: close\r\n\r\n" + json_body;
}

// A 200 answer that never ends: a JSON text whose string runs on until the peer goes away, sent
// chunked or under a Content-Length of 1 GiB.
inline void send_endless_reply(int fd, bool chunked) {
    const std::string piece(65536, 'a');
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
    head += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Content-Length: 1073741824\r\n\r\n";
    const std::string opening = R"({"choices":[{"message":{"content":")";
    if (!send_all(fd, head) || !send_all(fd, chunked ? "23\r\n" + opening + "\r\n" : opening)) return;
    while (send_all(fd, chunked ? "10000\r\n" + piece + "\r\n" : piece)) {}
}

}  // namespace voxtrel::test_support
