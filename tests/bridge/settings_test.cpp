#include "vesk/bridge/settings.h"

#include <gtest/gtest.h>

#include "vesk/bridge/server_url.h"

namespace tandrel::bridge {
namespace {

TEST(BridgeSettings, ReadsEveryMemberAndTakesRelativePathsFromTheHome) {
  const auto settings = parse_settings(R"({"servers": ["tls://nats.example:4222", "tls://10.0.0.2"],
      "host": "devbox", "user": "alice", "password_file": "nats.pw", "tls_ca": "/etc/ca.pem"})",
                                       "/home/alice/.local/share/tandrel");
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(settings->servers, (std::vector<std::string>{"tls://nats.example:4222", "tls://10.0.0.2"}));
  EXPECT_EQ(settings->host, "devbox");
  EXPECT_EQ(settings->user, "alice");
  EXPECT_EQ(settings->password_file, std::filesystem::path("/home/alice/.local/share/tandrel/nats.pw"));
  EXPECT_EQ(settings->tls_ca, std::filesystem::path("/etc/ca.pem"));
  EXPECT_FALSE(settings->creds);
}

TEST(BridgeSettings, RefusesWhatItCannotTakeAsItStands) {
  const struct {
    const char* text;
    const char* fault;  // a part of the error
  } cases[] = {
      {R"([])", "not a JSON object"},
      {R"({"servers": "tls://a"})", "not an array"},
      {R"({"servers": [4222]})", "not a URL text"},
      {R"({"host": 7})", "\"host\" is not a text"},
      {R"({"tls-ca": "/etc/ca.pem"})", "member \"tls-ca\""},
      {R"({"creds": ""})", "\"creds\" is empty"},
      {R"({"servers": [)", "not JSON"},
  };
  for (const auto& c : cases) {
    const auto settings = parse_settings(c.text, "/h");
    ASSERT_FALSE(settings) << c.text;
    EXPECT_NE(settings.error().find(c.fault), std::string::npos) << c.text << ": " << settings.error();
  }
}

TEST(BridgeSettings, FlagsWinAndOneWayToSignInReplacesTheOther) {
  BridgeSettings file;
  file.servers = {"tls://a"};
  file.host = "laptop";
  file.user = "alice";
  file.password_file = "/pw";
  file.tls_ca = "/ca";
  BridgeSettings flags;
  flags.creds = "/alice.creds";
  const BridgeSettings merged = with_flags(file, flags);
  EXPECT_EQ(merged.servers, file.servers);
  EXPECT_EQ(merged.host, "laptop");
  EXPECT_EQ(merged.creds, std::filesystem::path("/alice.creds"));
  EXPECT_FALSE(merged.user);
  EXPECT_FALSE(merged.password_file);
  EXPECT_EQ(merged.tls_ca, std::filesystem::path("/ca"));

  flags = {};
  flags.servers = {"nats://127.0.0.1:4222"};
  flags.host = "devbox";
  EXPECT_EQ(with_flags(file, flags).servers, flags.servers);
  EXPECT_EQ(with_flags(file, flags).host, "devbox");
  EXPECT_EQ(with_flags(file, flags).user, "alice");
}

TEST(BridgeSettings, TlsAndCredentialsAreRequiredOffThisMachine) {
  const auto with = [](std::vector<std::string> servers, bool ca, bool signed_in) {
    BridgeSettings settings;
    settings.servers = std::move(servers);
    if (ca) settings.tls_ca = "/ca.pem";
    if (signed_in) settings.creds = "/me.creds";
    return settings;
  };
  EXPECT_EQ(settings_fault(with({"nats://127.0.0.1:4222"}, false, false)), std::nullopt);
  EXPECT_EQ(settings_fault(with({"localhost", "[::1]:4222"}, false, false)), std::nullopt);
  EXPECT_EQ(settings_fault(with({"tls://10.0.0.1:4222"}, true, true)), std::nullopt);
  const struct {
    BridgeSettings settings;
    const char* fault;
  } cases[] = {
      {with({}, true, true), "no server"},
      {with({"tls://10.0.0.1"}, false, true), "--tls-ca"},
      {with({"127.0.0.1", "tls://nats.example"}, true, false), "credentials"},
      {with({"nats://alice:secret@127.0.0.1"}, false, false), "carries a user or password"},
      {with({"ftp://127.0.0.1"}, false, false), "neither nats:// nor tls://"},
      {with({"127.0.0.1:99999"}, false, false), "port"},
  };
  for (const auto& c : cases) {
    const auto fault = settings_fault(c.settings);
    ASSERT_TRUE(fault) << c.fault;
    EXPECT_NE(fault->find(c.fault), std::string::npos) << *fault;
    EXPECT_EQ(fault->find("secret"), std::string::npos) << "a password is never shown: " << *fault;
  }
  BridgeSettings user_alone = with({"127.0.0.1"}, false, false);
  user_alone.user = "alice";
  EXPECT_NE(settings_fault(user_alone)->find("--password-file"), std::string::npos);
  user_alone.password_file = "/pw";
  user_alone.creds = "/me.creds";
  EXPECT_NE(settings_fault(user_alone)->find("not both"), std::string::npos);
  BridgeSettings bad_host = with({"127.0.0.1"}, false, false);
  bad_host.host = "dev box";
  EXPECT_TRUE(settings_fault(bad_host));
}

TEST(ServerUrl, PartsAndLoopback) {
  const struct {
    const char* text;
    const char* scheme;
    const char* host;
    int port;
    bool loopback;
  } cases[] = {
      {"nats://127.0.0.1:4222", "nats", "127.0.0.1", 4222, true},
      {"tls://nats.example.net", "tls", "nats.example.net", 4222, false},
      {"127.4.5.6", "nats", "127.4.5.6", 4222, true},
      {"[::1]:5222", "nats", "::1", 5222, true},
      {"localhost:14222/", "nats", "localhost", 14222, true},
      {"tls://10.231.7.1:4222", "tls", "10.231.7.1", 4222, false},
      {"128.0.0.1", "nats", "128.0.0.1", 4222, false},
      {"127.0.0.1.example", "nats", "127.0.0.1.example", 4222, false},
  };
  for (const auto& c : cases) {
    const auto url = parse_server_url(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error();
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(is_loopback_host(url->host), c.loopback) << c.text;
  }
  for (const char* bad : {"", "nats://", "[::1", "host:", "host:0", "host:x", "a b:4222"}) {
    EXPECT_FALSE(parse_server_url(bad)) << bad;
  }
}

TEST(HostName, LettersDigitsDotsDashesAndUnderscoresLowercased) {
  for (const char* good : {"devbox", "build-7.lan", "A_B"}) EXPECT_EQ(host_name_fault(good), std::nullopt) << good;
  for (const char* bad : {"", "dev box", "web@devbox", "a/b", "é"}) EXPECT_TRUE(host_name_fault(bad)) << bad;
  EXPECT_TRUE(host_name_fault(std::string(254, 'a')));
  EXPECT_EQ(normal_host_name("DevBox.LAN"), "devbox.lan");
}

}  // namespace
}  // namespace tandrel::bridge
