#include "platform/posix/tcp_owner_table.h"

#include <charconv>
#include <cstring>
#include <vector>

namespace tandrel::platform {
namespace {

std::optional<std::uint32_t> parse_hex(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// An IPv4-mapped IPv6 address becomes the IPv4 address it carries.
SocketAddress unmapped(SocketAddress address) {
  static constexpr std::uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (!address.ipv6 || std::memcmp(address.ip.data(), mapped_prefix, sizeof mapped_prefix) != 0) {
    return address;
  }
  SocketAddress v4;
  v4.port = address.port;
  std::memcpy(v4.ip.data(), address.ip.data() + 12, 4);
  return v4;
}

// "0100007F:1F90" (IPv4) or 32 hex digits then ":1F90" (IPv6). The kernel
// prints each 32-bit word of the address as a number in host byte order, so
// copying the number's bytes restores the address in network order; the port
// is printed as a plain number.
std::optional<SocketAddress> parse_table_address(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view ip = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (ip.size() != 8 && ip.size() != 32) return std::nullopt;
  if (port_text.size() != 4) return std::nullopt;

  SocketAddress address;
  address.ipv6 = ip.size() == 32;
  for (std::size_t word = 0; word < ip.size() / 8; ++word) {
    const auto value = parse_hex(ip.substr(word * 8, 8));
    if (!value) return std::nullopt;
    std::memcpy(address.ip.data() + word * 4, &*value, 4);
  }
  const auto port = parse_hex(port_text);
  if (!port) return std::nullopt;
  address.port = static_cast<std::uint16_t>(*port);
  return unmapped(address);
}

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && line[pos] != ' ' && line[pos] != '\t') ++pos;
    if (pos > start) fields.push_back(line.substr(start, pos - start));
  }
  return fields;
}

// One well-formed row of a table.
struct Row {
  SocketAddress local;
  SocketAddress remote;
  std::string_view state;  // two hexadecimal digits: "01" established, "0A" listening
  std::uint32_t uid = 0;
  std::uint64_t inode = 0;
};

// Columns: sl, local_address, rem_address, st, tx_queue:rx_queue,
// tr:tm->when, retrnsmt, uid, timeout, inode, ... The header row fails to
// parse and is skipped.
std::optional<Row> parse_row(std::string_view line) {
  constexpr std::size_t local_column = 1, remote_column = 2, state_column = 3, uid_column = 7, inode_column = 9;
  const std::vector<std::string_view> fields = split_fields(line);
  if (fields.size() <= inode_column) return std::nullopt;
  const auto local = parse_table_address(fields[local_column]);
  const auto remote = parse_table_address(fields[remote_column]);
  if (!local || !remote) return std::nullopt;
  Row row{*local, *remote, fields[state_column], 0, 0};
  const std::string_view uid_text = fields[uid_column];
  const auto [uid_end, uid_error] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), row.uid);
  if (uid_error != std::errc{} || uid_end != uid_text.data() + uid_text.size()) return std::nullopt;
  const std::string_view inode_text = fields[inode_column];
  const auto [inode_end, inode_error] =
      std::from_chars(inode_text.data(), inode_text.data() + inode_text.size(), row.inode);
  if (inode_error != std::errc{} || inode_end != inode_text.data() + inode_text.size()) return std::nullopt;
  return row;
}

// Calls visit with each well-formed row until it returns true.
template <typename Visit>
void for_each_row(std::string_view table, Visit visit) {
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view{} : table.substr(end + 1);
    if (const auto row = parse_row(line); row && visit(*row)) return;
  }
}

}  // namespace

std::optional<std::uint32_t> find_socket_owner(std::string_view table, const SocketAddress& local,
                                               const SocketAddress& remote, OrphanOwner orphans) {
  const SocketAddress want_local = unmapped(local);
  const SocketAddress want_remote = unmapped(remote);
  std::optional<std::uint32_t> owner;
  for_each_row(table, [&](const Row& row) {
    if (row.local != want_local || row.remote != want_remote) return false;
    // A socket its process has closed lives on without a file (inode 0)
    // until the connection's end is seen out. In the handshake's last
    // states (FIN_WAIT2 "05", TIME_WAIT "06") only a small record is left,
    // printed with uid 0 whoever owned it; before them older kernels print
    // uid 0 for it too. Either way the owner is unknown, never root.
    const bool orphan = row.inode == 0;
    const bool closing_remnant = row.state == "05" || row.state == "06";
    if (orphan && (closing_remnant || (row.uid == 0 && orphans == OrphanOwner::unknown))) return true;
    owner = row.uid;
    return true;
  });
  return owner;
}

std::vector<ListeningSocket> find_listening_sockets(std::string_view table, std::uint16_t port) {
  std::vector<ListeningSocket> sockets;
  for_each_row(table, [&](const Row& row) {
    if (row.state == "0A" && row.local.port == port) sockets.push_back(ListeningSocket{row.local, row.uid, row.inode});
    return false;
  });
  return sockets;
}

}  // namespace tandrel::platform
