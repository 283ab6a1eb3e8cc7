// Where `vesk send` takes a recipient, from what a home holds: bridge.json,
// a running bridge's state and its mirror of the other machines.
#include "vesk/bridge/machines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "vesk/bridge/bridge_files.h"
#include "vesk/sending/transport_table.h"

namespace tandrel::bridge {
namespace {

using ::testing::HasSubstr;
using PlaceKind = RecipientPlace::Kind;

class Machines : public ::testing::Test {
 protected:
  Machines() { EXPECT_TRUE(platform::create_directories(home.layout().veskery(), true)); }

  // A bridge of this home that runs (this process stands for it) as laptop,
  // and sees devbox (web, api) and ci (api).
  void bridge_runs() {
    const BridgeFiles files = home.layout().bridge();
    ASSERT_TRUE(platform::create_directories(files.dir, true));
    write_bridge_state(files, BridgeState{platform::current_pid(), "laptop", true, "nats://127.0.0.1:4222", 1, 1});
    write_presence_mirror(files,
                          {Presence{"devbox", "1", 1, 1, {{"web", false, {}, {}}, {"api", true, {}, {}}}},
                           Presence{"ci", "1", 1, 1, {{"api", false, {}, {}}}}},
                          now_ms());
  }
  RecipientPlace place(std::string_view recipient) { return place_recipient(home.layout(), recipient); }

  testing::TestHome home;
};

TEST_F(Machines, WithoutABridgeEverythingStaysLocalAndAMachineIsRefused) {
  EXPECT_EQ(place("web").kind, PlaceKind::local);
  const RecipientPlace refused = place("web@devbox");
  EXPECT_EQ(refused.kind, PlaceKind::refused);
  EXPECT_THAT(refused.reason, HasSubstr("no bridge to other machines is set up here"));
  EXPECT_THAT(refused.reason, HasSubstr("bridge.json"));
}

TEST_F(Machines, BridgeJsonNamesThisMachine) {
  ASSERT_TRUE(platform::write_file(home.layout().bridge_settings(), R"({"servers":["127.0.0.1"],"host":"Laptop"})"));
  const RecipientPlace own = place("web@laptop");
  EXPECT_EQ(own.kind, PlaceKind::local);
  EXPECT_EQ(own.local_id, "web");
  EXPECT_EQ(place("web@devbox").kind, PlaceKind::remote);
  EXPECT_EQ(place("@devbox").kind, PlaceKind::refused);
  EXPECT_THAT(place("web@dev box").reason, HasSubstr("machine's name"));
}

TEST_F(Machines, ABareIdGoesToTheOneRemoteListenerOfIt) {
  bridge_runs();
  const RecipientPlace web = place("web");
  ASSERT_EQ(web.kind, PlaceKind::remote);
  EXPECT_EQ(web.remote, (Address{"web", "devbox"}));
  const RecipientPlace api = place("api");
  ASSERT_EQ(api.kind, PlaceKind::refused);
  EXPECT_THAT(api.reason, HasSubstr("api@devbox"));
  EXPECT_THAT(api.reason, HasSubstr("api@ci"));
  EXPECT_EQ(place("nobody").kind, PlaceKind::local);
  // A sender's history keeps it as the answer will name its sender.
  EXPECT_EQ(recipient_address(home.layout(), "web"), "web@devbox");
  EXPECT_EQ(recipient_address(home.layout(), "web@DevBox"), "web@devbox");
  EXPECT_EQ(recipient_address(home.layout(), "web@laptop"), "web");
  EXPECT_EQ(recipient_address(home.layout(), "api"), "api") << "refused: as given";
  EXPECT_EQ(recipient_address(home.layout(), "nobody"), "nobody");
  // A listener known here wins over a remote one of the same id.
  ASSERT_TRUE(platform::create_directories(home.layout().perch("web").dir, true));
  EXPECT_EQ(place("web").kind, PlaceKind::local);
  EXPECT_EQ(place("web@devbox").kind, PlaceKind::remote);
  EXPECT_EQ(other_machines(home.layout()).size(), 2u);
}

TEST_F(Machines, ABridgeThatIsGoneLeavesNoOtherMachines) {
  bridge_runs();
  remove_bridge_state(home.layout().bridge());
  EXPECT_TRUE(other_machines(home.layout()).empty());
  EXPECT_EQ(place("web").kind, PlaceKind::local);
}

}  // namespace
}  // namespace tandrel::bridge
