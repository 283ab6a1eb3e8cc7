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

}  // namespace

std::optional<std::uint32_t> find_socket_owner(std::string_view table, const SocketAddress& local,
                                               const SocketAddress& remote) {
  const SocketAddress want_local = unmapped(local);
  const SocketAddress want_remote = unmapped(remote);
  // Columns: sl, local_address, rem_address, st, tx_queue:rx_queue,
  // tr:tm->when, retrnsmt, uid, timeout, inode, ... The header row fails to
  // parse and is skipped.
  constexpr std::size_t local_column = 1, remote_column = 2, state_column = 3, uid_column = 7, inode_column = 9;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view{} : table.substr(end + 1);

    const std::vector<std::string_view> fields = split_fields(line);
    if (fields.size() <= inode_column) continue;
    const auto row_local = parse_table_address(fields[local_column]);
    const auto row_remote = parse_table_address(fields[remote_column]);
    if (!row_local || !row_remote || *row_local != want_local || *row_remote != want_remote) continue;
    // A socket that was closed and whose end of the connection has been
    // acknowledged lives on only as a small record for the closing handshake
    // (state FIN_WAIT2 or TIME_WAIT, no inode), which the kernel prints with
    // uid 0 whoever owned it: its owner is unknown.
    const std::string_view state = fields[state_column];
    if ((state == "05" || state == "06") && fields[inode_column] == "0") return std::nullopt;

    std::uint32_t uid = 0;
    const std::string_view uid_text = fields[uid_column];
    const auto [ptr, error] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
    if (error != std::errc{} || ptr != uid_text.data() + uid_text.size()) continue;
    return uid;
  }
  return std::nullopt;
}

}  // namespace tandrel::platform
