/*
 * Parses bridge.json into settings, lays the flags over them and judges the result. Parsing checks
 * only the shape of each member; whether the settings work together is left to settings_fault,
 * since flags may still supply or replace what the file lacks. Host names have their own check and
 * normal form here, used for a configured name and for the system's name alike.
 */
#include "vesk/bridge/settings.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/path_text.h"
#include "vesk/bridge/server_url.h"

namespace tandrel::bridge {
namespace {

using nlohmann::json;

std::expected<std::string, std::string> text_member(const json& value, std::string_view name) {
  // The type is tested first because get throws on a mismatch, and parse_settings catches
  // exceptions only around the parse itself.
  if (!value.is_string()) return std::unexpected("\"" + std::string(name) + "\" is not a text");
  return value.get<std::string>();
}

std::expected<std::filesystem::path, std::string> path_member(const json& value, std::string_view name,
                                                              const std::filesystem::path& base_dir) {
  auto text = text_member(value, name);
  if (!text) return std::unexpected(text.error());
  // An empty text would otherwise join to base_dir and name the directory itself.
  if (text->empty()) return std::unexpected("\"" + std::string(name) + "\" is empty");
  std::filesystem::path path = platform::path_from_utf8(*text);
  // With base_dir "/srv/home", "ca.pem" becomes "/srv/home/ca.pem", while "/etc/ca.pem" stays as
  // it is.
  return path.is_absolute() ? path : base_dir / path;
}

}  // namespace

std::expected<BridgeSettings, std::string> parse_settings(std::string_view text, const std::filesystem::path& base_dir) {
  json document;
  try {
    document = json::parse(text);
  } catch (const json::exception& error) {
    return std::unexpected(std::string("it is not JSON: ") + error.what());
  }
  if (!document.is_object()) return std::unexpected("it is not a JSON object");
  BridgeSettings settings;
  for (const auto& [name, value] : document.items()) {
    if (name == "servers") {
      if (!value.is_array()) return std::unexpected("\"servers\" is not an array of URLs");
      // An empty array passes here and leaves the list empty; settings_fault reports it if no flag
      // names a server.
      for (const json& server : value) {
        auto url = text_member(server, "servers");
        if (!url) return std::unexpected("\"servers\" holds something that is not a URL text");
        settings.servers.push_back(std::move(*url));
      }
    } else if (name == "host" || name == "user") {
      auto member = text_member(value, name);
      if (!member) return std::unexpected(member.error());
      (name == "host" ? settings.host : settings.user) = std::move(*member);
    } else if (name == "password_file" || name == "creds" || name == "tls_ca") {
      auto path = path_member(value, name, base_dir);
      if (!path) return std::unexpected(path.error());
      (name == "password_file" ? settings.password_file : name == "creds" ? settings.creds : settings.tls_ca) =
          std::move(*path);
    } else {
      return std::unexpected("it has a member \"" + name +
                             "\" that the bridge does not know (known: servers, host, user, password_file, creds, "
                             "tls_ca)");
    }
  }
  return settings;
}

BridgeSettings with_flags(BridgeSettings file, const BridgeSettings& flags) {
  if (!flags.servers.empty()) file.servers = flags.servers;
  if (flags.host) file.host = flags.host;
  // The three are copied together, unset ones included. If the file has a user and password file
  // and the flags give only creds, the first two become empty; keeping them would make
  // settings_fault refuse the mix. A user flag alone likewise drops the file's password file, so
  // its own must be given too.
  if (flags.user || flags.password_file || flags.creds) {
    file.user = flags.user;
    file.password_file = flags.password_file;
    file.creds = flags.creds;
  }
  if (flags.tls_ca) file.tls_ca = flags.tls_ca;
  return file;
}

std::optional<std::string> settings_fault(const BridgeSettings& settings) {
  if (settings.servers.empty()) return "no server is named (--server URL, or \"servers\" in bridge.json)";
  // Refuses one without the other. From here on user stands for the pair, which is why the checks
  // below look at user alone.
  if (settings.user.has_value() != settings.password_file.has_value()) {
    return settings.user ? "a user needs its password file (--password-file FILE)"
                         : "a password file needs its user (--user NAME)";
  }
  if (settings.user && settings.creds) return "give either a user with its password file, or credentials, not both";
  if (settings.host) {
    // The fault is worded as the end of a sentence ("is empty"), so each caller puts its own
    // subject before it.
    if (auto fault = host_name_fault(*settings.host)) return "the host name " + *fault;
  }
  const bool signed_in = settings.user || settings.creds;
  // Every server must pass: one that cannot be used makes the settings as a whole unusable, even
  // when the others are fine.
  for (const std::string& server : settings.servers) {
    const auto url = parse_server_url(server);
    if (!url) return "the server URL \"" + server + "\" cannot be used: " + url.error();
    if (url->has_user_info) {
      return "a server URL carries a user or password; give them with --user and --password-file, or --creds, so "
             "that no password is ever shown";
    }
    // A loopback server needs neither a CA nor credentials, but the rest of the list is still
    // checked.
    if (is_loopback_host(url->host)) continue;
    if (!settings.tls_ca) {
      return "the server " + url->host +
             " is not on this machine's loopback: it is reached only over TLS, with the CA its certificate chains to "
             "(--tls-ca FILE)";
    }
    if (!signed_in) {
      return "the server " + url->host +
             " is not on this machine's loopback: it is reached only with credentials (--user with --password-file, "
             "or --creds)";
    }
  }
  return std::nullopt;
}

std::optional<std::string> host_name_fault(std::string_view host) {
  if (host.empty()) return "is empty";
  if (host.size() > 253) return "is longer than 253 characters";
  // Compares against ASCII ranges, so the result does not depend on the locale, and each byte of a
  // non-ASCII letter in UTF-8 is refused.
  const bool plain = std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
  if (!plain) return "\"" + std::string(host) + "\" holds characters other than letters, digits, '.', '-' and '_'";
  return std::nullopt;
}

// Changes only A to Z and checks nothing: "DevBox-2" becomes "devbox-2". Callers run
// host_name_fault first.
std::string normal_host_name(std::string_view host) {
  std::string name(host);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

}  // namespace tandrel::bridge
