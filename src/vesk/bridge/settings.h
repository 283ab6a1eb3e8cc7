// The bridge's settings: bridge.json in the home, and the flags of
// `vesk bridge`, which win over the file.
//
// bridge.json is one JSON object with these members, all optional:
//   "servers"        array of server URLs (server_url.h)
//   "host"           this machine's name in addresses (web@devbox)
//   "user"           the server user, with "password_file"
//   "password_file"  a file holding that user's password (its first line)
//   "creds"          a NATS credentials file, instead of user and password
//   "tls_ca"         the CA file that the server's certificate must chain to
// Relative paths are taken from the home. A member of another name is
// refused, so that a misspelt one ("tls-ca") is not silently ignored.
//
// Pure: reading the files is settings_file.h.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::bridge {

struct BridgeSettings {
  std::vector<std::string> servers;
  std::optional<std::string> host;
  std::optional<std::string> user;
  std::optional<std::filesystem::path> password_file;
  std::optional<std::filesystem::path> creds;
  std::optional<std::filesystem::path> tls_ca;
  bool operator==(const BridgeSettings&) const = default;
};

// The settings of a bridge.json text; relative paths are made absolute from
// base_dir. The error names what is wrong.
std::expected<BridgeSettings, std::string> parse_settings(std::string_view text, const std::filesystem::path& base_dir);

// The file's settings with the flags' over them: servers given as flags
// replace the file's list, a host given replaces the file's, and any of user,
// password file or credentials given as flags replaces all three of the
// file's (a flag for one way to sign in drops the file's other way).
BridgeSettings with_flags(BridgeSettings file, const BridgeSettings& flags);

// Why these settings cannot be used, or nullopt. A bridge needs a server;
// user and password file go together, and exclude credentials; a server URL
// carries no user or password (they belong in their files, never in a line
// that gets shown); and a server that is not on this machine's loopback is
// reached only over TLS checked against the given CA, and only with
// credentials.
std::optional<std::string> settings_fault(const BridgeSettings& settings);

// Why the text cannot name this machine in addresses, or nullopt: a name of
// 1 to 253 letters, digits, '.', '-' and '_'.
std::optional<std::string> host_name_fault(std::string_view host);

// The name as addresses use it: host names are not case-sensitive, so it is
// lowercased.
std::string normal_host_name(std::string_view host);

}  // namespace tandrel::bridge
