/*
 * Finds the processes behind TCP sockets by matching rows of the system's tables against
 * addresses, and compares user SIDs to tell whether a process is ours. The addresses asked for and
 * the IPv6 rows both go through unmapped, so an IPv4 connection matches in whichever table it
 * stands. tcp_owner_pid looks for a connected pair and listening_owner_pids for listeners;
 * listening_socket_held_by builds on the latter and ends with runs_as_current_user. Tables are
 * read afresh on each call, so an answer describes that moment only.
 */
#include "platform/windows/tcp_owner.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/windows/win32.h"
// After windows.h, which it needs.
#include <iphlpapi.h>

namespace tandrel::platform::win32 {
namespace {

SocketAddress unmapped(SocketAddress address) {
  static constexpr std::uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (!address.ipv6 || std::memcmp(address.ip.data(), mapped_prefix, sizeof mapped_prefix) != 0) return address;
  SocketAddress v4;
  v4.port = address.port;
  std::memcpy(v4.ip.data(), address.ip.data() + 12, 4);
  return v4;
}

// The table's ports are in network byte order in the low 16 bits.
std::uint16_t port_of(DWORD table_port) { return ::ntohs(static_cast<u_short>(table_port)); }

// The table keeps the address in network byte order, so its bytes are copied as they lie; swapping
// them would reverse the address.
SocketAddress v4_address(DWORD address, DWORD port) {
  SocketAddress result;
  std::memcpy(result.ip.data(), &address, 4);
  result.port = port_of(port);
  return result;
}

SocketAddress v6_address(const UCHAR (&address)[16], DWORD port) {
  SocketAddress result;
  result.ipv6 = true;
  std::memcpy(result.ip.data(), address, 16);
  result.port = port_of(port);
  return unmapped(result);
}

// The whole table of one address family; empty when it cannot be read.
std::vector<char> owner_table(ULONG family, TCP_TABLE_CLASS rows = TCP_TABLE_OWNER_PID_ALL) {
  std::vector<char> buffer;
  // The first call passes no buffer and only learns the size; up to three more try to read, each
  // growing the buffer if the table has outgrown it.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD result =
        ::GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, family, rows, 0);
    if (result == NO_ERROR) return buffer;
    if (result != ERROR_INSUFFICIENT_BUFFER) return {};
    buffer.resize(size + 1024);  // connections may appear between the calls
  }
  return {};
}

// The user SID of a process's token, as bytes; empty when it cannot be read.
std::vector<char> token_user(HANDLE process) {
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw_token)) return {};
  const UniqueHandle token = own_handle(raw_token);
  DWORD size = 0;
  ::GetTokenInformation(raw_token, TokenUser, nullptr, 0, &size);
  // The call above is expected to fail; it is made for the size it reports, and a size still zero
  // means the token cannot be read.
  if (size == 0) return {};
  std::vector<char> buffer(size);
  if (!::GetTokenInformation(raw_token, TokenUser, buffer.data(), size, &size)) return {};
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  const DWORD length = ::GetLengthSid(user->User.Sid);
  const char* sid = static_cast<const char*>(user->User.Sid);
  // The SID is copied out because User.Sid points to memory that buffer owns, and flat bytes can
  // be compared with ==.
  return std::vector<char>(sid, sid + length);
}

}  // namespace

std::optional<std::uint32_t> tcp_owner_pid(const SocketAddress& local, const SocketAddress& remote) {
  const SocketAddress want_local = unmapped(local);
  const SocketAddress want_remote = unmapped(remote);
  if (const std::vector<char> table = owner_table(AF_INET); !table.empty()) {
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = rows->table[i];
      // Both ends of a loopback connection have a row, with local and remote swapped, so the
      // argument order picks the process. For a client at port 50000 and a server at 8080, local
      // 50000 with remote 8080 gives the client.
      if (v4_address(row.dwLocalAddr, row.dwLocalPort) == want_local &&
          v4_address(row.dwRemoteAddr, row.dwRemotePort) == want_remote) {
        return row.dwOwningPid;
      }
    }
  }
  // An IPv4 connection held by a dual-stack IPv6 socket is listed here, in mapped form.
  if (const std::vector<char> table = owner_table(AF_INET6); !table.empty()) {
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
      if (v6_address(row.ucLocalAddr, row.dwLocalPort) == want_local &&
          v6_address(row.ucRemoteAddr, row.dwRemotePort) == want_remote) {
        return row.dwOwningPid;
      }
    }
  }
  return std::nullopt;
}

std::vector<std::uint32_t> listening_owner_pids(const SocketAddress& address) {
  const SocketAddress want = unmapped(address);
  // Either the address itself or the wildcard of the row's family, on the
  // same port.
  const auto takes = [&](const SocketAddress& row) {
    if (row.port != want.port) return false;
    if (row == want) return true;
    const bool wildcard = std::all_of(row.ip.begin(), row.ip.end(), [](std::uint8_t byte) { return byte == 0; });
    return wildcard && (row.ipv6 || !want.ipv6);
  };
  std::vector<std::uint32_t> owners;
  if (const std::vector<char> table = owner_table(AF_INET, TCP_TABLE_OWNER_PID_LISTENER); !table.empty()) {
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = rows->table[i];
      // A process with several matching sockets is added once for each, so ids may repeat.
      if (takes(v4_address(row.dwLocalAddr, row.dwLocalPort))) owners.push_back(row.dwOwningPid);
    }
  }
  if (const std::vector<char> table = owner_table(AF_INET6, TCP_TABLE_OWNER_PID_LISTENER); !table.empty()) {
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
      if (takes(v6_address(row.ucLocalAddr, row.dwLocalPort))) owners.push_back(row.dwOwningPid);
    }
  }
  return owners;
}

bool runs_as_current_user(std::uint32_t pid) {
  const UniqueHandle process = own_handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return false;
  const std::vector<char> theirs = token_user(handle_of(process));
  const std::vector<char> ours = token_user(::GetCurrentProcess());
  // Two unreadable tokens would both be empty and compare equal, hence the check for empty first.
  return !theirs.empty() && theirs == ours;
}

}  // namespace tandrel::platform::win32

namespace tandrel::platform {

bool listening_socket_held_by(const SocketAddress& address, std::uint32_t pid) {
  const std::vector<std::uint32_t> holders = win32::listening_owner_pids(address);
  if (holders.empty() || pid == 0) return false;
  // One other holder is enough to say no, as its socket might take the connection instead. Holders
  // 40 and 40 pass for pid 40; 40 and 52 do not.
  for (const std::uint32_t holder : holders) {
    if (holder != pid) return false;
  }
  return win32::runs_as_current_user(pid);
}

}  // namespace tandrel::platform
