// Who listens on a loopback port, asked of the kernel's socket diagnostics and read from the
// /proc/net tables (the way it was done before, and still the answer where netlink is refused),
// in turns: alone, and beside 8,000 and 24,000 loopback connections held open by its helpers.
// Prints min / median / max of each way at each load, each median as a ratio to the same way's
// lone figure, and /proc/net over netlink at each load.
// Run by hand: build/bench/port_listener_bench [ROUNDS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/child_process/socket_diag.h"

namespace {

using voxtrel::bench::Clock;

constexpr size_t kLoads[] = {0, 8000, 24000};

sockaddr_in loopback(const char* address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

int listener(const char* address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = loopback(address, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
        std::fprintf(stderr, "cannot listen on %s: %s\n", address, std::strerror(errno));
        return -1;
    }
    return fd;
}

uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    return ntohs(a.sin_port);
}

// Opens `count` connections from 127.0.0.2 to a listener of its own on 127.0.0.3 (so their ports
// come from that address pair and the programs on 127.0.0.1 keep the whole ephemeral range) and
// holds both ends of each. False with the reason on standard error.
bool hold_connections(size_t count) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    const int hub = listener("127.0.0.3");
    if (hub < 0) return false;
    const int on = 1;
    const linger reset{1, 0};
    const sockaddr_in from = loopback("127.0.0.2", 0), to = loopback("127.0.0.3", port_of(hub));
    for (size_t i = 0; i < count; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0 || ::setsockopt(client, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) != 0 ||
            ::bind(client, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
            std::fprintf(stderr, "connection %zu failed: %s\n", i + 1, std::strerror(errno));
            return false;
        }
        const int accepted = ::accept4(hub, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) {
            std::fprintf(stderr, "accepting connection %zu failed: %s\n", i + 1, std::strerror(errno));
            return false;
        }
        // Reset, not closed, at the end: 24,000 connections in TIME_WAIT would weigh on the
        // machine's other programs, and on the next run's lone figure, for a minute.
        for (int fd : {client, accepted}) ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    return true;
}

// The connections live in helper processes of kHeldEach each: both ends of 24,000 connections
// are more descriptors than one process may usually open, and in the app's life they are other
// programs' anyway.
constexpr size_t kHeldEach = 4000;

class Holders {
public:
    bool grow_to(size_t count) {
        while (held_ < count) {
            int ready[2], stay[2];
            if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stay, O_CLOEXEC) != 0) return false;
            const pid_t pid = ::fork();
            if (pid < 0) return false;
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::close(ready[0]);
                ::close(stay[1]);
                const char answer = hold_connections(kHeldEach) ? 'y' : 'n';
                if (::write(ready[1], &answer, 1) != 1) ::_exit(1);
                char none;
                while (::read(stay[0], &none, 1) < 0 && errno == EINTR) {}  // until the bench ends
                ::_exit(0);
            }
            ::close(ready[1]);
            ::close(stay[0]);
            stays_.push_back(stay[1]);
            pids_.push_back(pid);
            char answer = 'n';
            const bool read = ::read(ready[0], &answer, 1) == 1;
            ::close(ready[0]);
            if (!read || answer != 'y') return false;
            held_ += kHeldEach;
        }
        return true;
    }
    ~Holders() {
        for (int fd : stays_) ::close(fd);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }

private:
    size_t held_ = 0;
    std::vector<int> stays_;
    std::vector<pid_t> pids_;
};

void print(const char* way, size_t load, const voxtrel::bench::Spread& s, double lone_median) {
    std::printf("%-8s %6zu connections  min %9.1f us  median %9.1f us  max %9.1f us  x%.2f of alone\n", way, load,
                s.min, s.median, s.max, s.median / lone_median);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::stoi(argv[1]) : 50;
    const int checked = listener("127.0.0.1");
    if (checked < 0) return 1;
    const uint16_t port = port_of(checked);
    struct stat st {};
    ::fstat(checked, &st);
    const std::set<unsigned long> expected{st.st_ino};

    Holders connections;
    double lone_netlink = 0, lone_tables = 0;
    std::vector<double> proc_over_netlink;
    for (const size_t load : kLoads) {
        if (!connections.grow_to(load)) return 1;
        std::vector<double> netlink_us, tables_us;
        for (int round = 0; round <= rounds; ++round) {  // round 0 warms both ways
            auto start = Clock::now();
            auto asked = voxtrel::platform::loopback_listener_inodes(port);
            const double netlink_took = voxtrel::bench::ms_since(start) * 1000;
            start = Clock::now();
            auto read =
                voxtrel::platform::loopback_listener_inodes_from_tables(port, "/proc/net/tcp", "/proc/net/tcp6");
            const double tables_took = voxtrel::bench::ms_since(start) * 1000;
            if (!asked || !read) {
                std::fprintf(stderr, "%s\n", (!asked ? asked.error() : read.error()).c_str());
                return 1;
            }
            if (*asked != expected || *read != expected) {
                std::fprintf(stderr, "the answers name other sockets than the bench's listener\n");
                return 1;
            }
            if (round == 0) continue;
            netlink_us.push_back(netlink_took);
            tables_us.push_back(tables_took);
        }
        const auto netlink = voxtrel::bench::spread(netlink_us), tables = voxtrel::bench::spread(tables_us);
        if (load == 0) {
            lone_netlink = netlink.median;
            lone_tables = tables.median;
        }
        print("netlink", load, netlink, lone_netlink);
        print("/proc", load, tables, lone_tables);
        proc_over_netlink.push_back(tables.median / netlink.median);
    }
    std::printf("/proc over netlink (medians):");
    for (size_t i = 0; i < std::size(kLoads); ++i) std::printf("  %zu: x%.0f", kLoads[i], proc_over_netlink[i]);
    std::printf("\n");
    return 0;
}
