// The vesk command's listing commands and what a starting listener records.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/layout/layout.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/vesk_home.h"
#include "vesk/output/version.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

class Command : public ::testing::Test, protected VeskHome {
 protected:
  // Runs vesk to its end under this test's home; returns (status, stdout).
  std::pair<int, std::string> run(const std::vector<std::string>& arguments) const {
    const Finished finished = run_vesk(arguments, {{"TZ", "UTC0"}});
    return {finished.status, finished.out};
  }
};

TEST_F(Command, ListsPendingAlarmsAndUndeliveredSpoolRowsOnLineEach) {
  EXPECT_EQ(run({"alarm", "alpha", "1767225600", "first\nline"}).first, 0);
  EXPECT_EQ(run({"alarm", "alpha", "2026-01-01T00:00:01Z", "second"}).first, 0);
  EXPECT_EQ(run({"alarm", "alpha", "1767225599", "earlier, added later"}).first, 0);
  // Earliest first under a header; each of these is past, and marked so.
  EXPECT_EQ(run({"alarms", "alpha"}),
            (std::pair<int, std::string>{0,
                                         "EPOCH\tDUE\tMESSAGE\n"
                                         "1767225599\t2025-12-31T23:59:59+00:00 (overdue)\tearlier, added later\n"
                                         "1767225600\t2026-01-01T00:00:00+00:00 (overdue)\tfirst\\nline\n"
                                         "1767225601\t2026-01-01T00:00:01+00:00 (overdue)\tsecond\n"}));

  EXPECT_EQ(run({"spool", "alpha"}), (std::pair<int, std::string>{0, ""}));
  EXPECT_FALSE(std::filesystem::exists(home() / "veskery" / "alpha" / "spool.db"));  // listing creates no spool

  // Nobody listens for alpha, so sends are queued in its spool.
  EXPECT_EQ(run({"send", "alpha", "hi\tthere", "--from", "bob"}).first, 0);
  EXPECT_EQ(run({"send", "alpha", "anonymous"}).first, 0);
  const auto [status, listing] = run({"spool", "alpha"});
  EXPECT_EQ(status, 0);
  const auto tab = [](const std::string& line, int field) {
    std::string rest = line;
    for (int i = 0; i < field; ++i) rest = rest.substr(rest.find('\t') + 1);
    return rest.substr(0, rest.find('\t'));
  };
  const std::string first = listing.substr(0, listing.find('\n'));
  const std::string second = listing.substr(listing.find('\n') + 1);
  EXPECT_EQ(tab(first, 0), "1");
  EXPECT_EQ(tab(first, 2), "bob");
  EXPECT_TRUE(first.ends_with("\thi\\tthere")) << first;
  EXPECT_EQ(tab(second, 2), "");
  EXPECT_EQ(second, second.substr(0, second.find('\n')) + "\n");
}

TEST_F(Command, StartingListenerRecordsItsProjectOutsideAnyRepository) {
  const std::filesystem::path project = dir_.path() / "scratch";
  std::filesystem::create_directories(project);
  ChildProcess child(vesk_executable(), {"poll", "beta", "listen", "--live", "--max-wait-secs", "0"},
                     env(), project);
  ASSERT_EQ(child.wait(20s), 0) << child.err();
  const auto record = nlohmann::ordered_json::parse(read_text(home() / "veskery" / "beta" / "info.json"));
  EXPECT_EQ(record["state"], "live");
  EXPECT_EQ(record["cwd"], display_path(project));
  ASSERT_EQ(record["project_history"].size(), 1u);
  EXPECT_EQ(record["project_history"][0]["name"], "scratch");
  EXPECT_EQ(record["project_history"][0]["branch"], "");
  EXPECT_EQ(record.back(), record["project_history"]);
}

// The version printed here is the one the READY line carries; neither needs a
// subcommand, a home or a listener.
TEST_F(Command, VersionFlagPrintsTheProjectVersionAndChangesNothing) {
  EXPECT_EQ(run({"--version"}), (std::pair<int, std::string>{0, fmt::format("vesk {}\n", kVeskVersion)}));
  EXPECT_FALSE(std::filesystem::exists(home()));
}

}  // namespace
}  // namespace tandrel::testing
