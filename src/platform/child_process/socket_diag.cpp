// The kernel's socket diagnostics answer for one port and one state: it walks only its table of
// listeners, never the connection table that /proc/net/tcp prints in full (tens of milliseconds
// with tens of thousands of connections, and the check runs before every request).
#include "platform/child_process/socket_diag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace voxtrel::platform {
namespace {

// `address` is the socket's bound address as the kernel keeps it (4 or 16 bytes, network order).
bool reachable_from_ipv4_loopback(int family, const void* address, bool v6only) {
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    if (family == AF_INET) {
        uint32_t v4;
        std::memcpy(&v4, address, sizeof v4);
        return v4 == INADDR_ANY || v4 == loopback;
    }
    in6_addr v6;
    std::memcpy(&v6, address, sizeof v6);
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return !v6only;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        uint32_t v4;
        std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
        return v4 == INADDR_ANY || v4 == loopback;
    }
    return false;
}

// Netlink refuses in these ways where it is not for us: a sandbox or security module, a kernel
// built without socket diagnostics or its TCP part. Then /proc/net may still answer.
bool is_refusal(int code) {
    switch (code) {
        case EPERM:
        case EACCES:
        case EPROTONOSUPPORT:
        case EAFNOSUPPORT:
        case ESOCKTNOSUPPORT:
        case EOPNOTSUPP:
        case ENOENT:
        case ENOSYS:
            return true;
        default:
            return false;
    }
}

struct Asked {
    int refused = 0;    // the code netlink was refused with; nothing else is set then
    std::string error;  // any other failure
};

Asked refusal_or_error(int code, const char* doing) {
    if (is_refusal(code)) return {code, {}};
    return {0, std::string(doing) + ": " + std::strerror(code)};
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// A dump of the TCP sockets of `family` listening on `port`. The bytecode (source port >= port,
// then <= port; a failed test jumps past the end, which rejects) and the request's own port keep
// the kernel from copying out any other listener.
struct DumpRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
    nlattr filter_header;
    inet_diag_bc_op filter[4];
};
static_assert(sizeof(DumpRequest) == NLMSG_LENGTH(sizeof(inet_diag_req_v2)) + NLA_HDRLEN + 4 * sizeof(inet_diag_bc_op));

DumpRequest listeners_request(uint8_t family, uint16_t port, uint32_t sequence) {
    DumpRequest r{};
    r.header.nlmsg_len = sizeof r;
    r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    r.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    r.header.nlmsg_seq = sequence;
    r.request.sdiag_family = family;
    r.request.sdiag_protocol = IPPROTO_TCP;
    r.request.idiag_states = 1U << TCP_LISTEN;
    r.request.id.idiag_sport = htons(port);
    r.request.id.idiag_cookie[0] = r.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    r.filter_header.nla_len = NLA_HDRLEN + sizeof r.filter;
    r.filter_header.nla_type = INET_DIAG_REQ_BYTECODE;
    constexpr unsigned short kOp = sizeof(inet_diag_bc_op);
    r.filter[0] = {INET_DIAG_BC_S_GE, 2 * kOp, 5 * kOp};
    r.filter[1] = {0, 0, port};
    r.filter[2] = {INET_DIAG_BC_S_LE, 2 * kOp, 3 * kOp};
    r.filter[3] = {0, 0, port};
    return r;
}

// Whether a listener in the kernel's answer has IPV6_V6ONLY set; false for IPv4 sockets, and
// for a kernel too old to say, which counts its dual-stack listeners rather than miss one.
bool v6only_attribute(const nlmsghdr* header, const inet_diag_msg* socket) {
    int left = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *socket));
    for (auto* attr = reinterpret_cast<const rtattr*>(socket + 1); RTA_OK(attr, left); attr = RTA_NEXT(attr, left))
        if (attr->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(attr) >= 1)
            return *static_cast<const uint8_t*>(RTA_DATA(attr)) != 0;
    return false;
}

// Adds the reachable listeners of one family to `inodes`, reading the answer to its end.
Asked dump_listeners(int fd, uint8_t family, uint16_t port, uint32_t sequence, std::set<unsigned long>& inodes) {
    const DumpRequest request = listeners_request(family, port, sequence);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    while ((sent = ::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                            sizeof kernel)) < 0 &&
           errno == EINTR) {}
    if (sent < 0) return refusal_or_error(errno, "cannot ask the kernel for the listening sockets");
    if (sent != static_cast<ssize_t>(sizeof request))
        return {0, "cannot ask the kernel for the listening sockets: the request was sent in part"};

    // The kernel fills each part of a dump to at most 32 KiB; a larger part would come truncated.
    // On the heap: a thread-local buffer would be reserved in every thread of the app.
    constexpr size_t kPartBytes = 32768;
    const std::unique_ptr<nlmsghdr[]> parts(new nlmsghdr[kPartBytes / sizeof(nlmsghdr)]);
    char* const buffer = reinterpret_cast<char*>(parts.get());
    for (;;) {
        sockaddr_nl from{};
        iovec space{buffer, kPartBytes};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &space;
        message.msg_iovlen = 1;
        ssize_t got;
        while ((got = ::recvmsg(fd, &message, 0)) < 0 && errno == EINTR) {}
        if (got < 0) return refusal_or_error(errno, "cannot read the kernel's list of listening sockets");
        if (message.msg_flags & MSG_TRUNC)
            return {0, "cannot read the kernel's list of listening sockets: a part of it was cut short"};
        if (from.nl_pid != 0) continue;  // not the kernel's

        int left = static_cast<int>(got);
        const auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
        for (; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
            if (header->nlmsg_seq != sequence) continue;
            if (header->nlmsg_type == NLMSG_DONE) {
                int status = 0;  // a kernel that failed the dump midway says so here
                if (header->nlmsg_len >= NLMSG_LENGTH(sizeof status))
                    std::memcpy(&status, NLMSG_DATA(header), sizeof status);
                if (status < 0) return refusal_or_error(-status, "the kernel could not list the listening sockets");
                return {};
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    return {0, "cannot read the kernel's list of listening sockets: an error report was cut short"};
                const int code = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
                if (code == 0) continue;  // an acknowledgement
                return refusal_or_error(code, "the kernel refused to list the listening sockets");
            }
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                return {0, "cannot read the kernel's list of listening sockets: an entry was cut short"};
            const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            // Filtered by the kernel already; checked again, as a reader of /proc would.
            if (socket->idiag_family != family || socket->idiag_state != TCP_LISTEN ||
                ntohs(socket->id.idiag_sport) != port)
                continue;
            if (reachable_from_ipv4_loopback(family, socket->id.idiag_src, v6only_attribute(header, socket)))
                inodes.insert(socket->idiag_inode);
        }
        if (left > 0) return {0, "cannot read the kernel's list of listening sockets: a message was cut short"};
    }
}

Asked ask_netlink(uint16_t port, std::set<unsigned long>& inodes) {
    const FileDescriptor fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) return refusal_or_error(errno, "cannot open a socket diagnostics socket");
    uint32_t sequence = 1;
    for (const uint8_t family : {AF_INET, AF_INET6}) {
        Asked asked = dump_listeners(fd.get(), family, port, sequence++, inodes);
        if (asked.refused || !asked.error.empty()) return asked;
    }
    return {};
}

// One table: "sl local:port remote:port st tx:rx tr:when retrnsmt uid timeout inode ...", each
// address word printed as its in-memory value in hex.
support::Status read_table(const std::filesystem::path& path, int family, uint16_t port,
                           std::set<unsigned long>& inodes) {
    std::FILE* table = std::fopen(path.c_str(), "re");
    if (!table) {
        if (family == AF_INET6 && errno == ENOENT) return {};  // a kernel without IPv6
        return support::err("cannot read " + path.string() + ": " + std::strerror(errno));
    }
    // Every read() is another call into the kernel's walk of its table; with /proc's block size
    // as the buffer, that would be one per kilobyte.
    std::vector<char> buffer(1 << 16);  // outlives the stream, closed below
    std::setvbuf(table, buffer.data(), _IOFBF, buffer.size());
    constexpr unsigned kListen = 0x0A;
    const size_t words = family == AF_INET ? 1 : 4;
    char* line = nullptr;
    size_t capacity = 0;
    bool first = true;
    for (errno = 0; ::getline(&line, &capacity, table) >= 0; errno = 0) {
        if (first) {  // the column names
            first = false;
            continue;
        }
        char local[40] = {};
        unsigned local_port = 0, state = 0;
        unsigned long inode = 0;
        if (std::sscanf(line, " %*s %39[0-9A-Fa-f]:%x %*s %x %*s %*s %*s %*s %*s %lu", local, &local_port, &state,
                        &inode) != 4)
            continue;
        if (local_port != port || state != kListen || std::strlen(local) != words * 8) continue;
        uint32_t address[4];
        for (size_t i = 0; i < words; ++i) {
            const char word[9] = {local[i * 8],     local[i * 8 + 1], local[i * 8 + 2], local[i * 8 + 3],
                                  local[i * 8 + 4], local[i * 8 + 5], local[i * 8 + 6], local[i * 8 + 7]};
            address[i] = static_cast<uint32_t>(std::strtoul(word, nullptr, 16));
        }
        if (reachable_from_ipv4_loopback(family, address, false)) inodes.insert(inode);
    }
    const int read_error = std::ferror(table) ? (errno ? errno : EIO) : 0;
    std::free(line);
    std::fclose(table);
    if (read_error) return support::err("cannot read " + path.string() + ": " + std::strerror(read_error));
    return {};
}

}  // namespace

support::Result<std::set<unsigned long>> loopback_listener_inodes_from_tables(uint16_t port,
                                                                              const std::filesystem::path& tcp,
                                                                              const std::filesystem::path& tcp6) {
    std::set<unsigned long> inodes;
    if (auto read = read_table(tcp, AF_INET, port, inodes); !read) return support::err(read.error());
    if (auto read = read_table(tcp6, AF_INET6, port, inodes); !read) return support::err(read.error());
    return inodes;
}

support::Result<std::set<unsigned long>> loopback_listener_inodes(uint16_t port) {
    std::set<unsigned long> inodes;
    const Asked asked = ask_netlink(port, inodes);
    if (!asked.error.empty()) return support::err(asked.error);
    if (!asked.refused) return inodes;
    auto from_tables = loopback_listener_inodes_from_tables(port, "/proc/net/tcp", "/proc/net/tcp6");
    if (!from_tables)
        return support::err(std::string("socket diagnostics were refused (") + std::strerror(asked.refused) +
                            "), and " + from_tables.error());
    return from_tables;
}

}  // namespace voxtrel::platform
