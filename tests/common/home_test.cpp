/*
 * Checks how the home directory is chosen from the environment, created and refused, and how a
 * perch inside it is made ready. The choice is first tested alone on plain values; the later home
 * tests set real variables through HomeEnv and work in a temporary directory, because the home
 * functions read the process environment on each call. Expected failures arrive as FatalError,
 * whose text fatal_text hands to the checks. The perch tests skip the environment and build a Home
 * directly on the temporary directory.
 */
#include "common/layout/home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>
#include <vector>

#include "common/base/fatal.h"
#include "common/layout/home_privacy.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace tandrel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Unset is kept apart from the empty string because USERPROFILE treats them differently: empty is
// used as a base, unset is passed over.
const std::optional<std::string> kUnset;
// The byte FF cannot occur in UTF-8.
const std::string kNotUtf8 = "/x\xFF";

TEST(ChooseHome, FollowsTheFallbackChain) {
  struct Case {
    const char* what;
    HomeEnvironment env;
    std::string path;  // empty: an error is expected
    bool from_tandrel_home;
    std::string error;
  };
  // Values are in the order TANDREL_HOME, LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME, HOME, and the
  // first usable one wins. One that is not UTF-8 is passed over, as is an empty one except for
  // USERPROFILE, which then gives the relative AppData/Local/tandrel. TANDREL_HOME is taken as it
  // stands; the others get a suffix.
  const Case cases[] = {
      {"TANDREL_HOME wins", {"/t", "/l", "/u", "/x", "/h"}, "/t", true, ""},
      {"TANDREL_HOME stays relative", {"rel/h", kUnset, kUnset, kUnset, kUnset}, "rel/h", true, ""},
      {"empty TANDREL_HOME", {"", "/l", "/u", kUnset, kUnset}, "/l/tandrel", false, ""},
      {"TANDREL_HOME not UTF-8", {kNotUtf8, "/l", "/u", kUnset, kUnset}, "/l/tandrel", false, ""},
      {"empty LOCALAPPDATA", {kUnset, "", "/u", kUnset, kUnset}, "/u/AppData/Local/tandrel", false, ""},
      {"LOCALAPPDATA not UTF-8", {kUnset, kNotUtf8, "/u", kUnset, kUnset}, "/u/AppData/Local/tandrel", false, ""},
      {"empty USERPROFILE is relative", {kUnset, kUnset, "", "/x", "/h"}, "AppData/Local/tandrel", false, ""},
      {"USERPROFILE not UTF-8", {kUnset, kUnset, kNotUtf8, "/x", "/h"}, "/x/tandrel", false, ""},
      {"XDG_DATA_HOME", {kUnset, kUnset, kUnset, "/x", "/h"}, "/x/tandrel", false, ""},
      {"empty XDG_DATA_HOME", {kUnset, kUnset, kUnset, "", "/h"}, "/h/.local/share/tandrel", false, ""},
      {"XDG_DATA_HOME not UTF-8", {kUnset, kUnset, kUnset, kNotUtf8, "/h"}, "/h/.local/share/tandrel", false, ""},
      {"nothing set", {kUnset, kUnset, kUnset, kUnset, kUnset}, "", false, "environment variable not found"},
      {"only empty values", {"", "", kUnset, "", ""}, "", false, "environment variable not found"},
      {"USERPROFILE not UTF-8, nothing else",
       {kUnset, kUnset, kNotUtf8, kUnset, kNotUtf8},
       "",
       false,
       "environment variable was not valid unicode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto choice = choose_home(c.env);
    if (c.path.empty()) {
      // ASSERT leaves the test here, so error() is not read from a result that holds a value.
      ASSERT_FALSE(choice.has_value());
      EXPECT_EQ(choice.error(), c.error);
    } else {
      ASSERT_TRUE(choice.has_value()) << choice.error();
      EXPECT_EQ(choice->path, std::filesystem::path(c.path));
      EXPECT_EQ(choice->from_tandrel_home, c.from_tandrel_home);
    }
  }
}

// Sets every variable that takes part in choosing the home.
class HomeEnv {
 public:
  // Unset values are passed on as well, so that a HOME from the session running the tests cannot
  // decide a case that expects none.
  explicit HomeEnv(const HomeEnvironment& env)
      : tandrel_home_("TANDREL_HOME", env.tandrel_home),
        local_app_data_("LOCALAPPDATA", env.local_app_data),
        user_profile_("USERPROFILE", env.user_profile),
        xdg_data_home_("XDG_DATA_HOME", env.xdg_data_home),
        home_("HOME", env.home) {}

 private:
  ScopedEnv tandrel_home_, local_app_data_, user_profile_, xdg_data_home_, home_;
};

// Other exception types pass through and fail the test.
std::string fatal_text(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const FatalError& error) {
    return error.what();
  }
  // Matches none of the expected prefixes, so an operation that does not throw fails the
  // comparison and shows why.
  return "(no FatalError)";
}

// Keeps the permission, set-id and sticky bits and drops the file type. A failed stat gives 0,
// which differs from the modes expected here.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A plain file stands where a directory is needed. Unlike missing permissions, this also stops
// root, so the cases hold for whichever user runs them.
TEST(HomeDir, FailuresAreFatalWithTheirTexts) {
  TempDir dir;
  const std::string file = (dir.path() / "plain").string();
  testing::write_text(file, "x");
  struct Case {
    HomeEnvironment env;
    void (*operation)();
    std::string prefix;
  };
  // In the last two cases home_dir accepts the file itself, so the failure comes one step later,
  // when a directory is to be created beneath it.
  const Case cases[] = {
      {{kUnset, kUnset, kUnset, kUnset, kUnset}, [] { home_dir(); },
       "LOCALAPPDATA or USERPROFILE must be set on Windows: "},
      {{file + "/home", kUnset, kUnset, kUnset, kUnset}, [] { home_dir(); },
       "Failed to create TANDREL_HOME directory: "},
      {{kUnset, file, kUnset, kUnset, kUnset}, [] { home_dir(); }, "Failed to create tandrel home directory: "},
      {{file, kUnset, kUnset, kUnset, kUnset}, [] { home_with_veskery(); }, "Failed to create veskery directory: "},
      {{file, kUnset, kUnset, kUnset, kUnset}, [] { ensure_pulses_dir(Home{home_dir()}); }, "Failed to create pulse directory: "},
  };
  for (const Case& c : cases) {
    HomeEnv env(c.env);
    // Just the prefix is compared, since the rest depends on the cause. The second call runs only
    // if the check fails.
    EXPECT_TRUE(fatal_text(c.operation).starts_with(c.prefix)) << fatal_text(c.operation);
  }
}

// home_dir does not insist on a directory; what needs one below the home fails later.
TEST(HomeDir, PlainFileAsHomeIsReturnedUnchanged) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "plain";
  testing::write_text(file, "keep");
  HomeEnv env({file.string(), kUnset, kUnset, kUnset, kUnset});
  EXPECT_EQ(home_dir(), file);
  EXPECT_EQ(testing::read_text(file), "keep");
}

TEST(HomeDir, CreatesPrivateDirectoriesAndLeavesExistingOnes) {
  TempDir dir;
  const std::filesystem::path home = dir.path() / "a" / "b" / "home";
  HomeEnv env({home.string(), kUnset, kUnset, kUnset, kUnset});
  EXPECT_EQ(home_with_veskery().veskery(), home / "veskery");
  ensure_pulses_dir(Home{home_dir()});
  // The missing parent "a" must be private as well, not just the last directory.
  for (const auto& created : {dir.path() / "a", home, home / "veskery", home / "pulses"}) {
    EXPECT_EQ(mode_of(created), 0700u) << created;
  }

  // 0751 gives group and others no write bit, so the directory is accepted, and its mode must not
  // be tightened to 0700. The mode is set by chmod because the one from create_directory depends
  // on the umask.
  const std::filesystem::path existing = dir.path() / "existing";
  std::filesystem::create_directory(existing);
  ::chmod(existing.c_str(), 0751);
  ScopedEnv other("TANDREL_HOME", existing.string());
  EXPECT_EQ(home_dir(), existing);
  EXPECT_EQ(mode_of(existing), 0751u);
}

// A home, veskery or pulses that another user owns, or that group or others
// can write, is refused before anything in it is read or written, by every
// way in: the creating resolutions and the look-only one.
TEST(HomeDir, RefusesDirectoriesThatAreNotPrivate) {
  struct Fault {
    const char* what;
    mode_t mode;
    uid_t owner;  // 0: the test's own user
    std::string reason;
  };
  std::vector<Fault> faults = {
      {"world-writable", 0777, 0, "is writable by group and others (mode 0777); fix it with: chmod 700 "},
      {"group-writable", 0770, 0, "is writable by group (mode 0770); fix it with: chmod 700 "},
      {"others-writable", 0702, 0, "is writable by others (mode 0702); fix it with: chmod 700 "},
  };
  // Giving a directory to another user takes root, which is also why the expected text names uid
  // 0. The mode is 0700 so that ownership alone is at fault.
  if (::geteuid() == 0) {
    faults.push_back({"another owner", 0700, 65534, "is owned by uid 65534, not you (uid 0); remove it"});
  }
  struct Way {
    const char* what;
    void (*operation)();
  };
  const Way ways[] = {
      {"home_dir", [] { home_dir(); }},
      {"home_with_veskery", [] { home_with_veskery(); }},
      {"ensure_pulses_dir", [] { ensure_pulses_dir(Home{home_dir()}); }},
      {"existing_home", [] { existing_home(); }},
  };
  // The empty name stands for the home itself. Each way in has to notice all three: home_dir
  // refuses a bad pulses although it was asked for the home alone.
  for (const char* bad : {"", "veskery", "pulses"}) {
    for (const Fault& fault : faults) {
      TempDir dir;
      // A space in the name: the repair command must still be one word.
      const std::filesystem::path home = dir.path() / "my home";
      testing::write_text(home / "veskery" / "alpha" / "ready", "");
      testing::write_text(home / "pulses" / "alpha.json", "[]");
      // All three start out private, so that the one changed below is the sole reason for a
      // refusal.
      for (const auto& path : {home, home / "veskery", home / "pulses"}) ::chmod(path.c_str(), 0700);
      // Appending an empty name would add a trailing slash, and the path would no longer match the
      // one in the message.
      const std::filesystem::path target = *bad != 0 ? home / bad : home;
      ASSERT_EQ(::chmod(target.c_str(), fault.mode), 0);
      if (fault.owner != 0) {
        // A group of -1 leaves the group unchanged.
        ASSERT_EQ(::chown(target.c_str(), fault.owner, static_cast<gid_t>(-1)), 0);
      }
      HomeEnv env({home.string(), kUnset, kUnset, kUnset, kUnset});
      // Taken after the fault is in place, so the comparison at the end shows what the four ways
      // did: a refusal may neither create, repair nor remove anything.
      const auto before = testing::tree_state(dir.path());

      for (const Way& way : ways) {
        SCOPED_TRACE(::testing::Message() << "\"" << bad << "\" " << fault.what << " via " << way.what);
        const std::string text = fatal_text(way.operation);
        std::string expected = std::string(kNotPrivateMessage) + ": " + target.string() + " " + fault.reason;
        // The repair command ends in the quoted path, as in chmod 700 '/tmp/d/my home'. A
        // directory of another owner gets no such command.
        if (fault.owner == 0) expected += "'" + target.string() + "'";
        EXPECT_TRUE(text.starts_with(expected)) << text << "\nexpected: " << expected;
      }
      EXPECT_EQ(testing::tree_state(dir.path()), before);
    }
  }
}

TEST(HomeDir, PrivateHomeOfOwnUserIsUsed) {
  TempDir dir;
  const std::filesystem::path home = dir.path() / "home";
  // pulses is left out on purpose: its absence is no reason to refuse, and ensure_pulses_dir adds
  // it below.
  std::filesystem::create_directories(home / "veskery");
  for (const auto& path : {home, home / "veskery"}) ::chmod(path.c_str(), 0750);  // group may read, not write
  HomeEnv env({home.string(), kUnset, kUnset, kUnset, kUnset});
  EXPECT_EQ(home_with_veskery().veskery(), home / "veskery");
  ensure_pulses_dir(Home{home_dir()});
  EXPECT_TRUE(std::filesystem::is_directory(home / "pulses"));
  // Stops the test before an empty optional is dereferenced.
  ASSERT_TRUE(existing_home());
  EXPECT_EQ(existing_home()->dir, home);
}

// A result cached by the first call would make the second return "one" again.
TEST(HomeDir, IsResolvedAfreshOnEveryCall) {
  TempDir dir;
  HomeEnv env({(dir.path() / "one").string(), kUnset, kUnset, kUnset, kUnset});
  const std::filesystem::path first = home_dir();
  ScopedEnv changed("TANDREL_HOME", (dir.path() / "two").string());
  const std::filesystem::path second = home_dir();
  EXPECT_EQ(first, dir.path() / "one");
  EXPECT_EQ(second, dir.path() / "two");
  EXPECT_TRUE(std::filesystem::is_directory(first));
  EXPECT_TRUE(std::filesystem::is_directory(second));
}

TEST(HomeDir, EmptyUserProfileCreatesTheHomeUnderTheWorkingDirectory) {
  TempDir dir;
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  HomeEnv env({kUnset, kUnset, "", kUnset, kUnset});
  const std::filesystem::path home = home_dir();
  // Restored before the checks. The returned path is relative and no longer leads to the new
  // directory, so that one is looked up through the absolute temporary path.
  std::filesystem::current_path(previous);
  EXPECT_EQ(home, std::filesystem::path("AppData/Local/tandrel"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "AppData" / "Local" / "tandrel"));
}

// A set, because directory iteration has no fixed order. Subdirectories are not entered.
std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Only names that has_msg_extension accepts are removed: a.msg and d.tar.msg go, while b.MSG and
// .msg stay. The ready file must end up empty, not merely exist.
TEST(PreparePerch, CleansMsgFilesAndRecreatesReady) {
  TempDir dir;
  const Perch perch = Home{dir.path()}.perch("p-psyche");
  for (const char* name : {"a.msg", "b.MSG", "c.txt", "d.tar.msg", ".msg"}) {
    testing::write_text(perch.inbox / name, "x");
  }
  testing::write_text(perch.ready, "old content");

  prepare_perch(perch);

  EXPECT_EQ(names_in(perch.inbox), (std::set<std::string>{"b.MSG", "c.txt", ".msg"}));
  EXPECT_TRUE(std::filesystem::is_regular_file(perch.ready));
  EXPECT_EQ(std::filesystem::file_size(perch.ready), 0u);
}

// Nothing below the temporary directory exists yet, so the whole chain from veskery down to inbox
// has to be created.
TEST(PreparePerch, CreatesAFreshNestedPerch) {
  TempDir dir;
  const Perch perch = Home{dir.path()}.perch("p-w2");
  prepare_perch(perch);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "veskery" / "p" / "nested" / "p-w2" / "inbox"));
  EXPECT_TRUE(std::filesystem::is_regular_file(perch.ready));
}

// Two separate perches, so that the blocked inbox of "a" cannot hide the ready failure of "b".
// Each step has its own text.
TEST(PreparePerch, BlockedPathsAreFatal) {
  TempDir dir;
  const Home home{dir.path()};
  testing::write_text(home.perch("a").inbox, "a file where the inbox goes");
  EXPECT_TRUE(fatal_text([&] { prepare_perch(home.perch("a")); }).starts_with("Failed to create perch/inbox: "));

  // A ready path that cannot be removed or written: a directory with content.
  testing::write_text(home.perch("b").ready / "keep", "x");
  EXPECT_TRUE(fatal_text([&] { prepare_perch(home.perch("b")); }).starts_with("Failed to create ready file: "));
}

TEST(MsgExtension, IsTheTextAfterTheLastDot) {
  const std::pair<const char*, bool> cases[] = {
      {"a.msg", true}, {"d.tar.msg", true}, {"b.MSG", false}, {".msg", false},    {"msg", false},
      {"a.msg.txt", false}, {"a.", false},   {"..msg", true},   {"a.msgx", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(has_msg_extension(name), expected) << name;
}

}  // namespace
}  // namespace tandrel
