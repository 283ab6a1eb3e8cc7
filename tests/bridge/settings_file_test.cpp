// The files the bridge's settings name must be the user's alone.
#include "vesk/bridge/settings_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace tandrel::bridge {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

class SettingsFiles : public ::testing::Test {
 protected:
  SettingsFiles() { EXPECT_TRUE(platform::create_directories(home.home(), true)); }
  fs::path write(const fs::path& file, const std::string& text, fs::perms mode) {
    EXPECT_TRUE(platform::write_file(file, text));
    fs::permissions(file, mode);
    return file;
  }
  testing::TestHome home;
};

TEST_F(SettingsFiles, NoBridgeJsonIsNoBridge) { EXPECT_EQ(read_settings_file(home.layout()), std::nullopt); }

TEST_F(SettingsFiles, ABridgeJsonOthersCanReadIsRefusedWithItsRepair) {
  const fs::path file = write(home.layout().bridge_settings(), R"({"servers":["127.0.0.1"]})",
                              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const auto read = read_settings_file(home.layout());
  ASSERT_FALSE(read);
  EXPECT_THAT(read.error(), HasSubstr("readable by group (mode 0640)"));
  EXPECT_THAT(read.error(), HasSubstr("chmod 600 " + file.string()));
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  const auto fixed = read_settings_file(home.layout());
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_EQ((*fixed)->servers, std::vector<std::string>{"127.0.0.1"});
}

TEST_F(SettingsFiles, ThePasswordIsTheFirstLineOfAFileOfTheUsersAlone) {
  BridgeSettings settings;
  settings.servers = {"127.0.0.1"};
  settings.host = "DevBox";
  settings.user = "alice";
  settings.password_file = write(home.root() / "pw", "s3cret\nignored\n", fs::perms::owner_read);
  const auto ready = prepare_to_connect(settings);
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->password, "s3cret");
  EXPECT_EQ(ready->host, "devbox");

  fs::permissions(*settings.password_file, fs::perms::owner_read | fs::perms::others_read);
  const auto refused = prepare_to_connect(settings);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("readable by others"));
  EXPECT_THAT(refused.error(), ::testing::Not(HasSubstr("s3cret")));

  settings.password_file.reset();
  settings.user.reset();
  settings.creds = write(home.root() / "alice.creds", "-----BEGIN NATS USER JWT-----",
                         fs::perms::owner_read | fs::perms::group_write);
  EXPECT_THAT(prepare_to_connect(settings).error(), HasSubstr("writable by group"));
  settings.creds = home.root() / "missing.creds";
  EXPECT_THAT(prepare_to_connect(settings).error(), HasSubstr("cannot be read"));
}

}  // namespace
}  // namespace tandrel::bridge
