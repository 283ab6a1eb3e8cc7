// `vesk bridge`: the bridge of this home to the other machines, in the
// foreground until interrupted (machines.h, bridge_run.h).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/layout/home.h"
#include "vesk/bridge/machines.h"
#include "vesk/commands/command_line.h"
#include "vesk/commands/commands.h"

namespace tandrel {
namespace {

// A path given on the command line, from the directory it was given in.
std::optional<std::filesystem::path> absolute_path(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(std::filesystem::path(*text), error);
  return error ? std::filesystem::path(*text) : path;
}

}  // namespace

int bridge_command(const Arguments& arguments) {
  CommandParser parser("bridge", "Run this home's bridge to the other machines, over NATS JetStream, until "
                                 "interrupted. Settings come from bridge.json in the home; the options win over it.");
  std::vector<std::string> servers;
  std::optional<std::string> host, user, password_file, creds, tls_ca;
  parser.app.add_option("--server", servers, "a server URL (nats://HOST:PORT or tls://HOST:PORT); repeatable")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  parser.app.add_option("--host", host, "this machine's name in addresses such as web@NAME (default: the host name)");
  parser.app.add_option("--user", user, "the server user (with --password-file)");
  parser.app.add_option("--password-file", password_file, "a file, yours alone, holding the user's password");
  parser.app.add_option("--creds", creds, "a NATS credentials file, yours alone (instead of a user and password)");
  parser.app.add_option("--tls-ca", tls_ca,
                        "the CA file the server's certificate must chain to (required for a server that is not on "
                        "this machine's loopback)");
  if (const auto status = parse_command(parser, arguments)) return *status;

  bridge::BridgeSettings flags;
  flags.servers = servers;
  flags.host = host;
  flags.user = user;
  flags.password_file = absolute_path(password_file);
  flags.creds = absolute_path(creds);
  flags.tls_ca = absolute_path(tls_ca);
  return bridge::run_home_bridge(home_with_veskery(), flags);
}

}  // namespace tandrel
