// Which listeners a connection to 127.0.0.1:<port> could reach, asked of the kernel for sockets
// the test opens itself and told apart by their inodes; the /proc/net reading beside it, as the
// answer where netlink is refused.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process/socket_diag.h"
#include "test_support/run_in_child.h"
#include "test_support/temp_dir.h"

namespace voxtrel::platform {
namespace {

namespace fs = std::filesystem;
using voxtrel::testing::run_as_nobody;
using voxtrel::testing::TempDir;

// How open_case opens each entry: listening, reuseport and bound_only bind to the case's port
// through bound_socket, elsewhere binds a free port of its own, and connected opens a client and
// accepts it on the case's first listener, so it adds two sockets.
enum class Role {
    listening,
    reuseport,   // listening with SO_REUSEPORT, beside others of its kind
    connected,   // a connection to the case's first listener: its client and its accepted end
    bound_only,  // bound to the port, never listening
    elsewhere,   // listening on another port
};

// One entry of a case. An address with a colon is opened as IPv6 by address_of, so v6only is only
// applied to those. Reachable puts the entry's inodes in both of Expected's sets.
struct Opened {
    const char* address;
    bool v6only;
    Role role;
    bool reachable;  // in the answer
};

// The port is set by the first entry that goes through bound_socket with port 0. A case that
// begins with elsewhere or connected would leave it 0, which check_every_case rejects.
struct Case {
    const char* name;
    std::vector<Opened> sockets;  // the first one's port is the case's
};

// Owns every descriptor passed to keep and closes them all when it leaves scope, so each case's
// sockets are gone before the next case opens its own.
class Sockets {
public:
    ~Sockets() {
        for (int fd : fds_) ::close(fd);
    }
    int keep(int fd) {
        // A failed socket or accept4 result is handed back for the caller's check but is not
        // stored, so the destructor never closes -1.
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }

private:
    std::vector<int> fds_;
};

sockaddr_storage address_of(const char* text, uint16_t port, socklen_t& length) {
    sockaddr_storage storage{};
    if (std::strchr(text, ':')) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
        length = sizeof *v6;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        EXPECT_EQ(::inet_pton(AF_INET, text, &v4->sin_addr), 1) << text;
        length = sizeof *v4;
    }
    return storage;
}

// The inode is what tells sockets apart: the expected sets and both answers are compared as sets
// of these numbers.
unsigned long inode_of(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return st.st_ino;
}

// Reads back the port the kernel gave. It is used after binding to port 0, and on an accepted end
// to show that it carries the listener's port.
uint16_t port_of(int fd) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length), 0);
    return ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

// A socket bound to `address`:`port` (0: any free port), listening unless `listen` is false.
int bound_socket(Sockets& sockets, const Opened& o, uint16_t port, bool listen) {
    socklen_t length = 0;
    const sockaddr_storage address = address_of(o.address, port, length);
    // The descriptor is kept before the check, so it is closed even if later steps fail.
    const int fd = sockets.keep(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_GE(fd, 0) << std::strerror(errno);
    const int on = 1, v6only = o.v6only;
    if (address.ss_family == AF_INET6) {  // set either way: the system's default may be either
        EXPECT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only), 0);
    }
    // Every member of the group sets this before bind, so the second and third binds to the same
    // port succeed.
    if (o.role == Role::reuseport) {
        EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
    }
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), length), 0)
        << o.address << " port " << port << ": " << std::strerror(errno);
    if (listen) {
        // The connected entry's connect completes into this backlog before accept4 is called, so
        // the accept finds a pending connection.
        EXPECT_EQ(::listen(fd, 8), 0);
    }
    return fd;
}

struct Expected {
    uint16_t port = 0;
    std::set<unsigned long> reachable;    // the kernel's answer
    std::set<unsigned long> from_tables;  // the /proc/net answer, which cannot see IPV6_V6ONLY
};

// Entries are opened in order: the first bound entry fixes the port, later ones reuse it, and
// connected needs a listener opened ahead of it.
Expected open_case(Sockets& sockets, const Case& c) {
    Expected expected;
    int first_listener = -1;
    for (const Opened& o : c.sockets) {
        std::vector<int> fds;
        if (o.role == Role::elsewhere) {
            fds.push_back(bound_socket(sockets, o, 0, true));
        } else if (o.role == Role::connected) {
            socklen_t length = 0;
            // The client always dials IPv4 loopback on the case's port, the same address the
            // answers are asked about.
            const sockaddr_storage to = address_of("127.0.0.1", expected.port, length);
            const int client = sockets.keep(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), length), 0) << std::strerror(errno);
            fds = {client, sockets.keep(::accept4(first_listener, nullptr, nullptr, SOCK_CLOEXEC))};
            EXPECT_GE(fds[1], 0) << std::strerror(errno);
            // The accepted end shares the port but is marked unreachable: the answers must count
            // listening sockets only.
            EXPECT_EQ(port_of(fds[1]), expected.port) << "the accepted end has the listener's port";
        } else {
            const int fd = bound_socket(sockets, o, expected.port, o.role != Role::bound_only);
            // Port 0 lets the kernel choose. If it gives 40123, every later entry of the case
            // binds 40123.
            if (expected.port == 0) expected.port = port_of(fd);
            // A bound_only socket never listens, so it cannot serve the connected entry's accept.
            if (first_listener < 0 && o.role != Role::bound_only) first_listener = fd;
            fds.push_back(fd);
        }
        for (int fd : fds) {
            if (o.reachable) expected.reachable.insert(inode_of(fd));
            if (o.reachable || (o.v6only && std::strcmp(o.address, "::") == 0))
                expected.from_tables.insert(inode_of(fd));
        }
    }
    return expected;
}

// Built once on first call; case_named looks cases up in the same list.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"IPv4 loopback", {{"127.0.0.1", false, Role::listening, true}}},
        {"every IPv4 address", {{"0.0.0.0", false, Role::listening, true}}},
        {"[::] dual-stack", {{"::", false, Role::listening, true}}},
        {"[::] IPv6 only", {{"::", true, Role::listening, false}}},
        {"[::] IPv6 only beside every IPv4 address",
         {{"::", true, Role::listening, false}, {"0.0.0.0", false, Role::listening, true}}},
        {"::1 beside IPv4 loopback",
         {{"::1", true, Role::listening, false}, {"127.0.0.1", false, Role::listening, true}}},
        {"v4-mapped loopback", {{"::ffff:127.0.0.1", false, Role::listening, true}}},
        {"v4-mapped any", {{"::ffff:0.0.0.0", false, Role::listening, true}}},
        {"bound but not listening, and a listener on another port",
         {{"127.0.0.1", false, Role::bound_only, false}, {"127.0.0.1", false, Role::elsewhere, false}}},
        {"connections to and from the port",
         {{"127.0.0.1", false, Role::listening, true}, {"127.0.0.1", false, Role::connected, false}}},
        {"an SO_REUSEPORT group",
         {{"127.0.0.1", false, Role::reuseport, true},
          {"127.0.0.1", false, Role::reuseport, true},
          {"127.0.0.1", false, Role::reuseport, true}}},
    };
    return all;
}

const Case& case_named(std::string_view name) {
    for (const Case& c : cases())
        if (c.name == name) return c;
    // An unknown name means the test was written wrong, so it throws instead of returning a case.
    throw std::logic_error("no case " + std::string(name));
}

void check_every_case() {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Sockets sockets;
        const Expected expected = open_case(sockets, c);
        // An ASSERT failure returns from this function, so the cases after a failing one are
        // skipped.
        ASSERT_NE(expected.port, 0);
        auto asked = loopback_listener_inodes(expected.port);
        ASSERT_TRUE(asked.ok()) << asked.error();
        EXPECT_EQ(*asked, expected.reachable);
        // The table reading is checked against the host's real tables, with the same sockets open.
        auto read = loopback_listener_inodes_from_tables(expected.port, "/proc/net/tcp", "/proc/net/tcp6");
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(*read, expected.from_tables);
    }
}

TEST(SocketDiag, ListenersReachableFromIpv4Loopback) {
    check_every_case();
    // The same checks again as the user nobody; the child's outcome must read passed.
    EXPECT_EQ(run_as_nobody(check_every_case), "passed");
}

// Where a sandbox refuses netlink sockets (as seccomp does here), the answer comes from /proc/net,
// which counts a listener on [::] with IPV6_V6ONLY as reachable: a needless restart at worst.
TEST(SocketDiag, RefusedNetlinkFallsBackToProcNet) {
    // The filter is installed inside the child, so this process keeps its netlink sockets.
    const std::string outcome = run_as_nobody([] {
        // The syscall number is loaded first, and any call other than socket jumps three ahead to
        // allow. For socket, the first argument is compared with AF_NETLINK: if equal, the call
        // returns EPERM; otherwise it skips one to allow.
        sock_filter no_netlink[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(no_netlink)), no_netlink};
        // Without no_new_privs an unprivileged user such as nobody cannot install a filter.
        ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
        ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0) << std::strerror(errno);
        // Shows the refusal is in force before loopback_listener_inodes is asked.
        ASSERT_LT(::socket(AF_NETLINK, SOCK_RAW, 0), 0);

        Sockets sockets;
        const Expected expected = open_case(sockets, case_named("[::] IPv6 only beside every IPv4 address"));
        auto asked = loopback_listener_inodes(expected.port);
        ASSERT_TRUE(asked.ok()) << asked.error();
        // With netlink refused, the answer must match the table reading, v6only listener on [::]
        // included, which makes two inodes.
        EXPECT_EQ(*asked, expected.from_tables);
        EXPECT_EQ(asked->size(), 2u);
    });
    EXPECT_EQ(outcome, "passed");
}

// A missing tcp6 is a kernel without IPv6; a table that exists but cannot be read is an error
// that names it and the reason.
TEST(SocketDiag, UnreadableTablesAreNamedWithTheReason) {
    TempDir dir;
    // Others may read and enter the directory, so nobody can reach the files inside it.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    const fs::path tcp = dir.path() / "tcp", locked = dir.path() / "locked", missing = dir.path() / "missing";
    // One listening row whose port column matches the 0x1F90 asked below and whose inode column is
    // 4242, the expected answer.
    std::ofstream(tcp) << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                          "timeout inode\n"
                          "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0  0 "
                          "4242 1 0000000000000000 100 0 0 10 0\n";
    // An empty file that is then made unreadable to everyone but the superuser.
    std::ofstream(locked) << "";
    fs::permissions(tcp, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(locked, fs::perms::none);
    struct Table {
        fs::path tcp, tcp6;
        std::string answer;
    };
    // A missing tcp6 still gives tcp's answer. A missing tcp, an unreadable tcp6 or a directory in
    // its place gives an error naming the path and the reason.
    const Table tables[] = {
        {tcp, missing, "4242"},
        {missing, tcp, "cannot read " + missing.string() + ": No such file or directory"},
        {tcp, locked, "cannot read " + locked.string() + ": Permission denied"},
        {tcp, dir.path(), "cannot read " + dir.str() + ": Is a directory"},
    };
    // Run as nobody, because the superuser could still read locked.
    const std::string outcome = run_as_nobody([&] {
        for (const Table& t : tables) {
            auto read = loopback_listener_inodes_from_tables(0x1F90, t.tcp, t.tcp6);
            // Errors and results are turned into one string, so each row compares in one place:
            // inodes are joined without separators, as "4242".
            std::string answer = read.ok() ? "" : read.error();
            if (read.ok())
                for (unsigned long inode : *read) answer += std::to_string(inode);
            EXPECT_EQ(answer, t.answer) << t.tcp << " " << t.tcp6;
        }
    });
    EXPECT_EQ(outcome, "passed");
}

}  // namespace
}  // namespace voxtrel::platform
