#pragma once
// A loopback port the test holds for as long as it lives, so no other program on the machine can
// take it meanwhile: bound only (a connection to it is refused: "nothing listens there"), or
// listening without ever accepting (a stranger on the port, which tells whether anyone connected),
// or, joining, listening beside a program of this user that listens on `port` with SO_REUSEPORT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace voxtrel::testing {

class HeldPort {
public:
    enum class Kind { refusing, listening, joining };
    explicit HeldPort(Kind kind = Kind::refusing, uint16_t port = 0) {
        // No SO_REUSEADDR: with it, another socket that sets it too could bind the same port.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int on = 1;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || (kind == Kind::joining && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            (kind != Kind::refusing && ::listen(fd_, 64) != 0) ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
            return;
        }
        port_ = ntohs(addr.sin_port);
    }
    ~HeldPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    bool held() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // A listening port: whether a connection has come in. Connections wait in the backlog, never
    // accepted by anyone else, so one made at any time is still found here.
    bool was_connected() {
        const int peer = ::accept(fd_, nullptr, nullptr);
        if (peer < 0) return connected_;
        ::close(peer);
        return connected_ = true;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    bool connected_ = false;
};

}  // namespace voxtrel::testing
