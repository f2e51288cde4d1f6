#pragma once
// Which TCP sockets listen on a loopback port, as the kernel tells it: the inodes of the
// listeners that a connection to 127.0.0.1:<port> could reach. Those bound to 127.0.0.1 or to
// every IPv4 address, to ::ffff:127.0.0.1 or ::ffff:0.0.0.0, or to [::] without IPV6_V6ONLY;
// not those on ::1 or on [::] with IPV6_V6ONLY, which take IPv6 connections only.
#include <cstdint>
#include <filesystem>
#include <set>

#include "support/result.h"

namespace voxtrel::platform {

// Asks the kernel for the listeners of that one port (NETLINK_SOCK_DIAG, filtered in the kernel,
// so its cost does not grow with the machine's connections). Where netlink is refused (a sandbox,
// a kernel without socket diagnostics), the answer is read from /proc/net/tcp and tcp6 instead.
// An error names what could not be done and the system's reason.
support::Result<std::set<unsigned long>> loopback_listener_inodes(uint16_t port);

// The same answer read from the kernel's text tables (/proc/net/tcp and /proc/net/tcp6). They do
// not show IPV6_V6ONLY, so every listener on [::] counts as reachable. A missing `tcp6` is a
// kernel without IPv6; any other failure to read either table is an error.
support::Result<std::set<unsigned long>> loopback_listener_inodes_from_tables(uint16_t port,
                                                                              const std::filesystem::path& tcp,
                                                                              const std::filesystem::path& tcp6);

}  // namespace voxtrel::platform
