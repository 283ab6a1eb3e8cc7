// The URL of a NATS server as the bridge's settings give it:
// [nats:// | tls://][user[:password]@]host[:port], the host a name, an IPv4
// address or an IPv6 address in brackets.
//
// Pure.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tandrel::bridge {

struct ServerUrl {
  std::string scheme;  // "nats" or "tls"; "nats" when none was given
  std::string host;    // without brackets
  int port = 4222;
  bool has_user_info = false;  // a user (and maybe a password) before the host
};

// The parts of text; the error says what is wrong with it.
std::expected<ServerUrl, std::string> parse_server_url(std::string_view text);

// Whether the host is this machine's loopback: "localhost", 127.0.0.0/8 or
// ::1. A connection there never leaves the machine.
bool is_loopback_host(std::string_view host);

}  // namespace tandrel::bridge
