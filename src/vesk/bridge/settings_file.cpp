/*
 * Gets from the settings on disk to what a connection needs. read_settings_file yields the file's
 * settings, and prepare_to_connect takes a finished set, checks it, works out the host name, reads
 * the password and examines the other named files. Files that must be the user's alone are judged
 * before they are read or passed on, and the first fault ends the work with a text for the user.
 */
#include "vesk/bridge/settings_file.h"

#include <system_error>

#include "platform/files.h"
#include "platform/host_name.h"
#include "common/base/utf8.h"
#include "platform/secret_file.h"

namespace tandrel::bridge {
namespace {

// The file's fault when it is not the user's alone, or cannot be examined.
std::optional<std::string> secrecy_fault(const std::filesystem::path& file, std::string_view what) {
  // Three outcomes: the check itself failed, nothing was found (an empty optional), or a finding
  // with its reason and perhaps a repair command.
  const auto judged = platform::find_not_secret(file);
  if (!judged) return std::string(what) + " " + path_text(file) + " cannot be read: " + judged.error().description();
  if (!*judged) return std::nullopt;
  std::string text = "refusing " + std::string(what) + " " + path_text(file) + " that is not yours alone: it is " +
                     (*judged)->reason;
  if (!(*judged)->repair_command.empty()) text += "; fix it with: " + (*judged)->repair_command;
  return text;
}

}  // namespace

std::expected<std::optional<BridgeSettings>, std::string> read_settings_file(const Home& home) {
  const std::filesystem::path file = home.bridge_settings();
  std::error_code error;
  // For a missing file exists gives false and leaves error clear, which means no settings; a set
  // error means the file may be there but could not be examined.
  if (!std::filesystem::exists(file, error)) {
    if (error) return std::unexpected(path_text(file) + " cannot be examined: " + error.message());
    return std::nullopt;
  }
  if (auto fault = secrecy_fault(file, "the bridge settings")) return std::unexpected(*fault);
  const auto text = platform::read_file(file);
  if (!text) return std::unexpected(path_text(file) + " cannot be read: " + text.error().description());
  // The home's directory is the base for relative paths in the file.
  auto settings = parse_settings(*text, home.dir);
  if (!settings) return std::unexpected(path_text(file) + " cannot be used: " + settings.error());
  return std::optional<BridgeSettings>(std::move(*settings));
}

std::expected<std::string, std::string> this_host(const BridgeSettings& settings) {
  if (settings.host) {
    // A configured name that is faulty is reported, not replaced by the system's name.
    if (auto fault = host_name_fault(*settings.host)) return std::unexpected("the host name " + *fault);
    return normal_host_name(*settings.host);
  }
  const auto system_name = platform::host_name();
  if (!system_name) return std::unexpected("this machine's name cannot be read: " + system_name.error().message());
  if (auto fault = host_name_fault(*system_name)) {
    // The advice works because a host in the settings is taken before the system's name is asked
    // for.
    return std::unexpected("this machine's name " + *fault + ": name it with --host NAME, or \"host\" in bridge.json");
  }
  return normal_host_name(*system_name);
}

std::expected<ConnectSettings, std::string> prepare_to_connect(BridgeSettings settings) {
  // Comes first because the steps below rely on it: a password file here has its user, and no
  // credentials beside it.
  if (auto fault = settings_fault(settings)) return std::unexpected(*fault);
  ConnectSettings ready;
  auto host = this_host(settings);
  if (!host) return std::unexpected(host.error());
  ready.host = std::move(*host);
  if (settings.password_file) {
    if (auto fault = secrecy_fault(*settings.password_file, "the password file")) return std::unexpected(*fault);
    auto text = platform::read_file(*settings.password_file);
    if (!text) {
      return std::unexpected("the password file " + path_text(*settings.password_file) +
                             " cannot be read: " + text.error().description());
    }
    // Ends at the first CR or LF: "abc\r\n" gives "abc". Without a line end find_first_of returns
    // npos and the whole text is taken. Spaces are kept, and a file whose first line is blank
    // counts as holding no password.
    std::string password = text->substr(0, text->find_first_of("\r\n"));
    if (password.empty()) {
      return std::unexpected("the password file " + path_text(*settings.password_file) + " holds no password");
    }
    ready.password = std::move(password);
  }
  // Only the file's secrecy is examined here; its content is not read, and the path goes on in the
  // settings.
  if (settings.creds) {
    if (auto fault = secrecy_fault(*settings.creds, "the credentials file")) return std::unexpected(*fault);
  }
  if (settings.tls_ca) {
    std::error_code error;
    // With an error code the call does not throw and gives false for a missing file, a directory
    // or a failed look alike, so one message covers them.
    if (!std::filesystem::is_regular_file(*settings.tls_ca, error)) {
      return std::unexpected("the CA file " + path_text(*settings.tls_ca) + " is not a file that can be read");
    }
  }
  // Moved last, since the checks above still read the paths from settings.
  ready.settings = std::move(settings);
  return ready;
}

}  // namespace tandrel::bridge
