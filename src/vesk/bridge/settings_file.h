// Reading what the settings name: bridge.json in the home, the password
// file, the credentials file. Each must be the user's alone
// (platform/secret_file.h): the settings name the files that sign in as the
// user, and those hold the secret itself.
//
// Thread safety: may be called from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "common/layout/layout.h"
#include "vesk/bridge/settings.h"

namespace tandrel::bridge {

// The settings of the home's bridge.json; nullopt when there is none. The
// error says why it cannot be used: it cannot be read, is not the user's
// alone (with the command that fixes it), or does not parse.
std::expected<std::optional<BridgeSettings>, std::string> read_settings_file(const Home& home);

// What a bridge connects with: the settings checked (settings_fault), this
// machine's name worked out, and the secrets read.
struct ConnectSettings {
  BridgeSettings settings;
  std::string host;                     // normal_host_name: the settings' host, else the system's name
  std::optional<std::string> password;  // the password file's first line
};

// The error says which file or setting is at fault, never a password.
std::expected<ConnectSettings, std::string> prepare_to_connect(BridgeSettings settings);

// This machine's name in addresses: the settings' host, else the system's
// host name, lowercased. The error says why neither can serve.
std::expected<std::string, std::string> this_host(const BridgeSettings& settings);

}  // namespace tandrel::bridge
