/*
 * Splits a server URL from left to right by cutting each recognised part off a shrinking view:
 * scheme, one trailing slash, user info, host, port. What is left at each step decides how the
 * next is read. The loopback test works on the host as the parser leaves it, without brackets.
 */
#include "vesk/bridge/server_url.h"

#include <charconv>

namespace tandrel::bridge {
namespace {

bool is_ipv4_loopback(std::string_view host) {
  // Four decimal parts, the first 127.
  int parts = 0;
  std::size_t at = 0;
  int first = -1;
  // The bound includes the end so that a trailing dot yields an empty last part: "127.0.0.1." is
  // refused instead of passing with four parts.
  while (at <= host.size()) {
    const std::size_t dot = host.find('.', at);
    const std::string_view part = host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at);
    int value = -1;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first character that is no digit and accepts a minus sign, so the
    // end and the sign are both checked: "1x" and "-1" fail.
    if (part.empty() || error != std::errc() || end != part.data() + part.size() || value < 0 || value > 255) {
      return false;
    }
    if (parts == 0) first = value;
    ++parts;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return parts == 4 && first == 127;
}

}  // namespace

std::expected<ServerUrl, std::string> parse_server_url(std::string_view text) {
  ServerUrl url;
  std::string_view rest = text;
  if (const auto scheme_end = rest.find("://"); scheme_end != std::string_view::npos) {
    url.scheme = std::string(rest.substr(0, scheme_end));
    if (url.scheme != "nats" && url.scheme != "tls") {
      return std::unexpected("the scheme \"" + url.scheme + "\" is neither nats:// nor tls://");
    }
    rest.remove_prefix(scheme_end + 3);
  } else {
    url.scheme = "nats";
  }
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Cuts at the last '@', so in "u:p@q@box" the host is "box" and no piece of the password ends up
  // in it.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    url.has_user_info = true;
    rest.remove_prefix(at + 1);
  }
  std::string_view port_text;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected("an IPv6 address without its closing bracket");
    url.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::unexpected("text after the IPv6 address that is not a port");
      port_text = rest.substr(1);
    }
  } else {
    // An IPv6 address without brackets fails here: "::1" gives an empty host, and "fe80::1" gives
    // the port text ":1".
    const auto colon = rest.find(':');
    url.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
  }
  if (url.host.empty()) return std::unexpected("no host");
  if (url.host.find_first_of("/?# \t") != std::string::npos) return std::unexpected("a host with a path or space in it");
  // "box:" has an empty port text but ends in a colon, so it is refused rather than given the
  // default port.
  if (!port_text.empty() || rest.ends_with(':')) {
    int port = 0;
    const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() || port < 1 ||
        port > 65535) {
      return std::unexpected("the port \"" + std::string(port_text) + "\" is not a number from 1 to 65535");
    }
    url.port = port;
  }
  return url;
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || is_ipv4_loopback(host);
}

}  // namespace tandrel::bridge
