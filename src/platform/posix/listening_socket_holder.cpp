// Which process holds a listening socket, from the kernel's socket
// diagnostics (the listening sockets of the port, with their owners and
// inodes; the TCP tables where the diagnostics cannot be asked) and the
// process's own descriptors (each socket descriptor names its inode:
// "socket:[12345]").
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>
#include <string>

#include "platform/files.h"
#include "platform/posix/sock_diag.h"
#include "platform/posix/tcp_owner_table.h"
#include "platform/socket.h"

namespace tandrel::platform {
namespace {

bool is_wildcard(const SocketAddress& address) {
  return std::all_of(address.ip.begin(), address.ip.end(), [](std::uint8_t byte) { return byte == 0; });
}

// The inodes of the sockets among the process's descriptors; empty when they
// cannot be listed (no such process, or one of another user).
std::set<std::uint64_t> socket_inodes_of(std::uint32_t pid) {
  constexpr std::string_view kPrefix = "socket:[";
  std::set<std::uint64_t> inodes;
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    std::error_code link_error;
    const std::string target = std::filesystem::read_symlink(entries->path(), link_error).native();
    if (link_error || !target.starts_with(kPrefix) || !target.ends_with(']')) continue;
    std::uint64_t inode = 0;
    const char* first = target.data() + kPrefix.size();
    const char* last = target.data() + target.size() - 1;
    const auto [end, parse_error] = std::from_chars(first, last, inode);
    if (parse_error == std::errc{} && end == last) inodes.insert(inode);
  }
  return inodes;
}

// Every listening socket of the port, in both families: asked of the
// kernel's diagnostics, else read from its tables (whose cost grows with
// every connection of the machine).
std::vector<ListeningSocket> listening_on(std::uint16_t port) {
  auto v4 = posix::listening_sockets(port, AF_INET);
  auto v6 = v4 ? posix::listening_sockets(port, AF_INET6) : std::nullopt;
  if (v4 && v6) {
    v4->insert(v4->end(), v6->begin(), v6->end());
    return std::move(*v4);
  }
  std::vector<ListeningSocket> sockets;
  for (const char* table_path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const auto table = read_file(table_path);
    if (!table) continue;
    for (const ListeningSocket& socket : find_listening_sockets(*table, port)) sockets.push_back(socket);
  }
  return sockets;
}

}  // namespace

bool listening_socket_held_by(const SocketAddress& address, std::uint32_t pid) {
  if (pid == 0) return false;
  std::vector<ListeningSocket> takers;
  for (const ListeningSocket& socket : listening_on(address.port)) {
    // An IPv6 socket on the wildcard may take IPv4 connections as well.
    const bool takes = socket.local == address || (is_wildcard(socket.local) && (socket.local.ipv6 || !address.ipv6));
    if (takes) takers.push_back(socket);
  }
  if (takers.empty()) return false;
  const std::set<std::uint64_t> held = socket_inodes_of(pid);
  const std::uint32_t us = ::geteuid();
  return std::all_of(takers.begin(), takers.end(), [&](const ListeningSocket& socket) {
    return socket.uid == us && socket.inode != 0 && held.contains(socket.inode);
  });
}

}  // namespace tandrel::platform
