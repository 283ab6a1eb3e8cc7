/*
 * Checks how update_project_history edits the project_history array in a listener's JSON info
 * file, by comparing the file's whole text after a call with the text expected. The fixture writes
 * a starting text under a temporary home, runs the update under a fixed clock and reads the file
 * back. Because texts are compared rather than parsed values, key order, spacing and escaping
 * count too. Later tests use the spacing to tell a rewritten file from an untouched one, move the
 * clock on by a second, and update a listener that has no record.
 */
#include "common/records/project_history.h"

#include <gtest/gtest.h>

#include "common/base/clock.h"
#include "common/layout/home.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using testing::read_text;
using testing::TestHome;
using testing::write_text;

// FakeClock's default instant and a day earlier.
constexpr const char* kNow = "2023-11-14T22:13:20Z";
constexpr const char* kBefore = "2023-11-13T22:13:20Z";

// The arguments are pasted in unescaped, so a value that needs JSON escaping, like the tab in the
// last update case, has to be spelled out by hand instead.
std::string entry(const std::string& name, const std::string& branch, const std::string& first,
                  const std::string& last) {
  return R"({"name":")" + name + R"(","branch":")" + branch + R"(","first_seen":")" + first +
         R"(","last_seen":")" + last + R"("})";
}

// The argument goes straight behind the pid value, so it is either empty or starts with a comma.
std::string record(const std::string& members) {
  return R"({"vesk_id":"alpha","pid":7)" + members + "}";
}

class ProjectHistory : public ::testing::Test {
 protected:
  // Writes the starting text on each call, so the cases of a table don't build on one another even
  // though they share one file.
  std::string run(const std::string& text, const std::vector<std::string>& names, const std::string& branch) {
    write_text(info_, text);
    update_project_history(info_, names, branch);
    return read_text(info_);
  }

  TestHome home_;
  FakeClock clock_;
  // Declaration order matters here: scoped_ takes clock_ and info_ is computed from home_, so both
  // must come after the member they use.
  ScopedClock scoped_{clock_};
  std::filesystem::path info_ = info_file_of(home_.layout().listener_dir("alpha"));
};

TEST_F(ProjectHistory, Updates) {
  struct Case {
    const char* what;
    std::string before;
    std::vector<std::string> names;
    std::string branch;
    std::string after;
  };
  // In the bare names case the two "alpha" strings become one entry with an empty branch and the
  // current time in both stamps, "gamma" disappears because an object of that name is already
  // there, and delta is appended last. In the last case the entry gains last_seen but no
  // first_seen, its unknown key x stays, and the second alpha object is left alone. Output
  // escaping shows as well: a tab is written as \t, while \x7f and é are written as raw bytes.
  const Case cases[] = {
      {"new key goes last, entries in the given order",
       record(""), {"alpha", "beta"}, "main",
       record(R"(,"project_history":[)" + entry("alpha", "main", kNow, kNow) + "," +
              entry("beta", "main", kNow, kNow) + "]")},
      {"existing entry: branch and last_seen in place, first_seen kept",
       record(R"(,"project_history":[)" + entry("alpha", "old", kBefore, kBefore) + "]"), {"alpha"}, "main",
       record(R"(,"project_history":[)" + entry("alpha", "main", kBefore, kNow) + "]")},
      {"empty branch overwrites",
       record(R"(,"project_history":[)" + entry("alpha", "old", kBefore, kBefore) + "]"), {"alpha", "beta"}, "",
       record(R"(,"project_history":[)" + entry("alpha", "", kBefore, kNow) + "," + entry("beta", "", kNow, kNow) +
              "]")},
      {"bare names converted once, a name an entry has dropped",
       record(R"(,"project_history":["alpha","alpha","gamma",)" + entry("gamma", "g", kBefore, kBefore) + "]"),
       {"delta"}, "main",
       record(R"(,"project_history":[)" + entry("alpha", "", kNow, kNow) + "," +
              entry("gamma", "g", kBefore, kBefore) + "," + entry("delta", "main", kNow, kNow) + "]")},
      {"other values stay in place",
       record(R"(,"project_history":[1,)" + entry("alpha", "old", kBefore, kBefore) + R"(,null,[true]])"),
       {"alpha"}, "main",
       record(R"(,"project_history":[1,)" + entry("alpha", "main", kBefore, kNow) + R"(,null,[true]])")},
      {"object instead of array replaced in place",
       R"({"project_history":{"alpha":1},"pid":7})", {"alpha"}, "main",
       R"({"project_history":[)" + entry("alpha", "main", kNow, kNow) + R"(],"pid":7})"},
      {"foreign keys and their values kept where they were",
       R"({"vesk_id":"alpha","color":{"b":1.5,"a":[-3]},"pid":7,"note":"\u00e9\n"})", {"alpha"}, "main",
       R"({"vesk_id":"alpha","color":{"b":1.5,"a":[-3]},"pid":7,"note":"é\n","project_history":[)" +
           entry("alpha", "main", kNow, kNow) + "]}"},
      {"entry keys kept, missing ones appended, first match only",
       record(R"(,"project_history":[{"name":"alpha","x":1,"branch":"b"},{"name":"alpha"}])"), {"alpha"},
       "tab\there \x7f",
       record(R"(,"project_history":[{"name":"alpha","x":1,"branch":"tab\there )"
              "\x7f"
              R"(","last_seen":")" + std::string(kNow) + R"("},{"name":"alpha"}])")},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.before, c.names, c.branch), c.after) << c.what;
}

// Whitespace in these files shows whether the update rewrote them.
TEST_F(ProjectHistory, LeavesFileAlone) {
  struct Case {
    const char* what;
    std::string before;
    std::vector<std::string> names;
  };
  // In the first case branch is already main and last_seen already equals the fake clock's time,
  // so the updated entry would equal the old one.
  const Case cases[] = {
      {"nothing changed within the same second",
       "{ \"pid\": 7, \"project_history\": [ " + entry("alpha", "main", kBefore, kNow) + " ] }", {"alpha"}},
      {"no project names", "{ \"pid\": 7 }", {}},
      {"top level is an array", "[ 1 ]", {"alpha"}},
      {"not JSON", "{ \"pid\": 7,", {"alpha"}},
      // Far deeper than any record; building on it would exhaust the stack.
      {"nested too deep",
       "{ \"pid\": 7, \"project_history\": [ " + std::string(100'000, '[') + std::string(100'000, ']') + " ] }",
       {"alpha"}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.before, c.names, "main"), c.before) << c.what;
  // No temporary file may be left beside the record by an update that had nothing to write.
  EXPECT_FALSE(std::filesystem::exists(info_.parent_path() / "info.json.tmp"));
}

TEST_F(ProjectHistory, NextSecondRewrites) {
  // The same text as in the unchanged case above. One second is the smallest step the timestamps
  // can show, so now last_seen differs, the file is rewritten and its extra spaces go, while
  // first_seen stays.
  const std::string before = "{ \"pid\": 7, \"project_history\": [ " + entry("alpha", "main", kBefore, kNow) + " ] }";
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(run(before, {"alpha"}, "main"),
            R"({"pid":7,"project_history":[)" + entry("alpha", "main", kBefore, "2023-11-14T22:13:21Z") + "]}");
}

TEST_F(ProjectHistory, MissingRecordStaysMissing) {
  // Checks the directory rather than the file, so creating an empty directory for an unknown
  // listener would fail too.
  update_project_history(info_file_of(home_.layout().listener_dir("nobody")), {"alpha"}, "main");
  EXPECT_FALSE(std::filesystem::exists(home_.layout().listener_dir("nobody")));
}

}  // namespace
}  // namespace tandrel
