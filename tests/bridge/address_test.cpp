/*
 * Pins down how a recipient's text is split and resolved to an id here or on another machine, and
 * how ids and machine names are turned into subject tokens. The functions are called directly,
 * with no link, outbox or home behind them.
 */
#include "vesk/bridge/address.h"

#include <gtest/gtest.h>

#include "vesk/bridge/subjects.h"

namespace tandrel::bridge {
namespace {

using Kind = AddressResolution::Kind;

// In "a@b@DevBox" the first at sign stays in the id and the machine comes out in lower case.
// "web@" gives an empty machine, which is not the same as "web", where no at sign means no address
// at all.
TEST(Address, SplitsAtTheLastAtSign) {
  EXPECT_EQ(split_address("web@devbox"), (Address{"web", "devbox"}));
  EXPECT_EQ(split_address("a@b@DevBox"), (Address{"a@b", "devbox"}));
  EXPECT_EQ(split_address("web@"), (Address{"web", ""}));
  EXPECT_EQ(split_address("web"), std::nullopt);
}

TEST(Address, ResolvesAsTheUserMeantIt) {
  const std::vector<Address> remote = {{"web", "devbox"}, {"api", "devbox"}, {"api", "ci"}, {"solo", "laptop"}};
  const struct {
    const char* recipient;
    bool known_here;
    Kind kind;
    const char* id_or_host;  // local: the id; remote: the machine
  } cases[] = {
      {"web@devbox", false, Kind::remote, "devbox"},
      {"web@DEVBOX", true, Kind::remote, "devbox"},  // a machine given wins over a local id
      {"web@laptop", false, Kind::local, "web"},     // this machine's own name
      {"web", true, Kind::local, "web"},             // a local one, when known
      {"web", false, Kind::remote, "devbox"},        // else the one remote
      {"api", false, Kind::ambiguous, "api"},        // two remote ones
      {"nobody", false, Kind::local, "nobody"},      // none: local, as always
      {"solo", false, Kind::local, "solo"},          // only this machine's own is never remote
  };
  // This machine is "laptop" in every case, so solo, listed for laptop alone, resolves as local.
  for (const auto& c : cases) {
    const AddressResolution resolution = resolve_recipient(c.recipient, "laptop", c.known_here, remote);
    EXPECT_EQ(resolution.kind, c.kind) << c.recipient;
    if (c.kind == Kind::remote) {
      EXPECT_EQ(resolution.remote.host, c.id_or_host) << c.recipient;
    } else {
      // This branch serves the ambiguous case too, where the id is the name as it was typed.
      EXPECT_EQ(resolution.id, c.id_or_host) << c.recipient;
    }
  }
  // The candidates keep the order of the remote list, devbox before ci.
  EXPECT_EQ(resolve_recipient("api", "laptop", false, remote).candidates,
            (std::vector<Address>{{"api", "devbox"}, {"api", "ci"}}));
}

// In these cases a special character becomes an underscore and its two hex digits: the dot is 2e,
// so "a.b" gives "a_2eb". The underscore itself is escaped as "_5f", which keeps a literal "_2e"
// in an id apart from an escaped dot, and the empty id still gets a token, a lone underscore.
TEST(Subjects, AnIdIsOneTokenWhateverItHolds) {
  const struct {
    const char* text;
    const char* token;
  } cases[] = {
      {"web", "web"}, {"api-w1", "api-w1"}, {"a.b", "a_2eb"},  {"*", "_2a"},
      {">", "_3e"},   {"a b", "a_20b"},     {"x_y", "x_5fy"}, {"", "_"},
  };
  for (const auto& c : cases) EXPECT_EQ(subject_token(c.text), c.token) << c.text;
  EXPECT_EQ(message_subject("devbox", "my.id"), "vesk.msg.devbox.my_2eid");
  // The closing star is the filter's own and stays bare, while the dot in the machine's name is
  // escaped and so adds no further level to the subject.
  EXPECT_EQ(machine_message_filter("dev.box"), "vesk.msg.dev_2ebox.*");
  EXPECT_EQ(receipt_subject("laptop"), "vesk.rcpt.laptop");
}

}  // namespace
}  // namespace tandrel::bridge
