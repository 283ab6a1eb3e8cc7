#include "common/layout/listener_id.h"

#include <gtest/gtest.h>

namespace tandrel {
namespace {

using platform::FileNameRules;

// One table for every command: each id with the verdict under each rule set
// (empty: accepted; otherwise a part of the reason).
TEST(ListenerId, StaysInItsOwnPlaceUnderVeskery) {
  struct Case {
    std::string id;
    std::string posix;
    std::string windows;
  };
  const Case cases[] = {
      // Ids people use, with their derived parents.
      {"alpha", "", ""},
      {"alpha-psyche", "", ""},
      {"alpha-w3", "", ""},
      {"alpha-w1-w2", "", ""},
      {"team.lead", "", ""},
      {".hidden", "", ""},
      {"...", "", "ends with a dot"},
      {"-psyche", "", ""},  // plain: no parent is derived
      {"-w5", "", ""},
      // The id itself is not one plain entry.
      {"", "empty", "empty"},
      {".", "other than its own", "other than its own"},
      {"..", "other than its own", "other than its own"},
      {"a/b", "\"/\"", "\"/\""},
      {"/abs", "\"/\"", "\"/\""},
      {std::string("a\0b", 3), "NUL", "NUL"},
      // The derived parent leaves veskery or is no plain entry.
      {"..-psyche", "parent \"..\"", "parent \"..\""},
      {"..-w1", "parent \"..\"", "parent \"..\""},
      {".-w7", "parent \".\"", "parent \".\""},
      {"a/..-w1", "\"/\"", "\"/\""},
      {"x/y-psyche", "\"/\"", "\"/\""},
      // The registry and its companions share veskery with the perches.
      {".registry", "registry", "registry"},
      {".registry-wal", "registry", "registry"},
      {".registry-w2", "parent \".registry\"", "parent \".registry\""},
      {".REGISTRY", "", "registry"},
      // Windows separators, drive and stream marks, devices, dropped endings.
      {"a\\b", "", "\"\\\""},
      {"..\\x-w1", "", "\"\\\""},
      {"c:x", "", "\":\""},
      {"alpha:stream", "", "\":\""},
      {"CON", "", "device"},
      {"con", "", "device"},
      {"Nul.txt", "", "device"},
      {"aux.tar.gz", "", "device"},
      {"PRN ", "", "ends with"},
      {"prn .json", "", "device"},
      {"COM1", "", "device"},
      {"lpt9", "", "device"},
      {"COM0", "", ""},
      {"COM10", "", ""},
      {"LPT", "", ""},
      {"console", "", ""},
      {"nul-psyche", "", "parent \"nul\""},
      {"COM3-w2", "", "parent \"COM3\""},
      {"alpha.", "", "ends with a dot"},
      {"alpha ", "", "ends with a dot or a space"},
      {"alpha. -w1", "", "parent \"alpha. \""},
      // Characters no Windows file name may hold.
      {"a<b", "", "\"<\", which Windows refuses"},
      {"a>b", "", "\">\""},
      {"say\"hi\"", "", "\"\"\""},
      {"a|b", "", "\"|\""},
      {"why?", "", "\"?\""},
      {"*", "", "\"*\""},
      {"tab\there", "", "control character"},
  };
  for (const Case& c : cases) {
    for (const auto& [rules, expected] : {std::pair{FileNameRules::posix, c.posix},
                                          std::pair{FileNameRules::windows, c.windows}}) {
      SCOPED_TRACE(::testing::Message() << "id \"" << c.id << "\", "
                                        << (rules == FileNameRules::posix ? "POSIX" : "Windows"));
      const auto refusal = listener_id_refusal(c.id, rules);
      if (expected.empty()) {
        EXPECT_FALSE(refusal.has_value()) << *refusal;
      } else {
        ASSERT_TRUE(refusal.has_value());
        EXPECT_NE(refusal->find(expected), std::string::npos) << *refusal;
      }
    }
  }
}

}  // namespace
}  // namespace tandrel
