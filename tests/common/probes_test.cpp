#include "common/records/probes.h"

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;
using Names = std::vector<std::string>;

// Must be declared after the TempDir it enters: locals are destroyed in reverse order, so the
// process leaves the directory before it is removed.
class ScopedCurrentPath {
 public:
  explicit ScopedCurrentPath(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCurrentPath() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

// Real repositories made with the git program, free of the machine's and the
// user's git configuration.
class GitRepoTest : public ::testing::Test {
 protected:
  // A failed ASSERT returns from this helper only. The calling test runs on, and its later
  // expectations may then fail as a consequence.
  void git(const std::vector<std::string>& args) {
    const auto run = platform::run_captured("git", args, std::chrono::seconds(30));
    ASSERT_TRUE(run.has_value());
    ASSERT_EQ(run->exit_status, 0);
  }

  // A repository at <tmp>/proj on branch main, with origin set when given.
  std::filesystem::path make_repo(const std::optional<std::string>& origin = std::nullopt) {
    const auto repo = dir_.path() / "proj";
    std::filesystem::create_directories(repo);
    // The branch is named explicitly because git's default for a new repository differs between
    // installations, and the branch test expects "main".
    git({"init", "-q", "-b", "main", repo.string()});
    // Adding a remote only records its address. Nothing is contacted, so the origins in the cases
    // need not exist.
    if (origin) git({"-C", repo.string(), "remote", "add", "origin", *origin});
    return repo;
  }

  TempDir dir_;
  ScopedEnv no_system_config_{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv no_global_config_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  // A commit needs an author and a committer. With the system and user configuration shut out,
  // these variables supply them.
  ScopedEnv author_{"GIT_AUTHOR_NAME", "t"};
  ScopedEnv author_email_{"GIT_AUTHOR_EMAIL", "t@example.com"};
  ScopedEnv committer_{"GIT_COMMITTER_NAME", "t"};
  ScopedEnv committer_email_{"GIT_COMMITTER_EMAIL", "t@example.com"};
};

TEST_F(GitRepoTest, ProjectNamesFromRepositoryAndOrigin) {
  struct Case {
    std::optional<std::string> origin;
    Names expected;
  };
  // The directory's name comes first, then the last part of the origin without one ".git", if that
  // differs by exact case. So "other.git.git" gives "other.git", "Proj" counts beside "proj", and
  // an origin ending in a slash adds nothing.
  const Case cases[] = {
      {"https://example.com/team/proj.git", {"proj"}},
      {"https://example.com/team/other.git", {"proj", "other"}},
      {"https://example.com/team/other", {"proj", "other"}},
      {"git@example.com:proj.git", {"proj"}},
      {"example.com:other.git", {"proj", "other"}},
      {"https://example.com/team/", {"proj"}},
      {"https://example.com/team/Proj.git", {"proj", "Proj"}},
      {"/srv/repos/other.git.git", {"proj", "other.git"}},
      {std::nullopt, {"proj"}},
  };
  for (const Case& c : cases) {
    // Each case needs a new repository: one left from the case before would keep its origin, and
    // adding a second one of that name fails.
    std::filesystem::remove_all(dir_.path() / "proj");
    const auto repo = make_repo(c.origin);
    ScopedCurrentPath cwd(repo);
    EXPECT_EQ(project_names(), c.expected) << c.origin.value_or("(no origin)");
  }
}

TEST_F(GitRepoTest, ProjectNamesTwoLevelsDownUseTheRepositoryRoot) {
  const auto repo = make_repo("git@example.com:team/other.git");
  std::filesystem::create_directories(repo / "a" / "b");
  ScopedCurrentPath cwd(repo / "a" / "b");
  // The first name is that of the repository root, "proj", not of the current directory, "b".
  EXPECT_EQ(project_names(), (Names{"proj", "other"}));
}

TEST_F(GitRepoTest, BranchOfCheckoutDetachedHeadAndNoRepository) {
  const auto repo = make_repo();
  EXPECT_EQ(git_branch(repo), "main");
  {
    ScopedCurrentPath cwd(repo);
    // An empty path asks about the current directory.
    EXPECT_EQ(git_branch(""), "main");
  }
  // HEAD can only be detached at a commit, and the new repository has none. The checks above also
  // show that the branch is known before the first commit.
  git({"-C", repo.string(), "commit", "-q", "--allow-empty", "-m", "first"});
  git({"-C", repo.string(), "checkout", "-q", "--detach"});
  EXPECT_EQ(git_branch(repo), "");

  const auto outside = dir_.path() / "scratch";
  std::filesystem::create_directories(outside);
  EXPECT_EQ(git_branch(outside), "");
}

TEST(ProjectNames, OutsideAnyRepositoryNoGitRuns) {
  // A stand-in git on the search path leaves a mark if anyone starts it.
  TempDir dir;
  const auto bin = dir.path() / "bin";
  write_text(bin / "git", "#!/bin/sh\ntouch " + (dir.path() / "git-ran").string() + "\n");
  std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
  ScopedEnv path("PATH", bin.string());
  const auto scratch = dir.path() / "scratch";
  std::filesystem::create_directories(scratch);
  ScopedCurrentPath cwd(scratch);

  EXPECT_EQ(project_names(), Names{"scratch"});
  EXPECT_EQ(git_branch(scratch), "");
  EXPECT_EQ(git_branch(""), "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "git-ran"));
}

TEST(ProjectNames, WithoutGitOnTheSearchPathKeepTheRepositoryName) {
  TempDir dir;
  const auto repo = dir.path() / "proj";
  // An empty .git directory is enough to mark the root: the name is found by looking at
  // directories, without git.
  std::filesystem::create_directories(repo / ".git");
  const auto empty_bin = dir.path() / "bin";
  std::filesystem::create_directories(empty_bin);
  ScopedEnv path("PATH", empty_bin.string());
  ScopedCurrentPath cwd(repo);

  EXPECT_EQ(project_names(), Names{"proj"});
  EXPECT_EQ(git_branch(repo), "");
}

TEST(ProjectNames, GitOutputIsTrimmedAndMustBeText) {
  // A stand-in git answers with fixed output, to reach what real git rarely
  // prints.
  TempDir dir;
  const auto repo = dir.path() / "proj";
  std::filesystem::create_directories(repo / ".git");
  const auto bin = dir.path() / "bin";
  ScopedEnv path("PATH", bin.string());
  ScopedCurrentPath cwd(repo);
  struct Case {
    std::string printf_format;
    int status;
    Names names;
    std::string branch;
  };
  // The printf of the script turns the octal escapes into bytes. In the second case the name is
  // what follows the last slash, "x", while the branch stays whole. A non-zero exit, bytes that
  // are not UTF-8 or nothing but white space leave the origin out and the branch empty.
  const Case cases[] = {
      {R"( \t other.git\r\n)", 0, {"proj", "other"}, "other.git"},
      {R"(\302\240feature/x\342\200\203\n)", 0, {"proj", "x"}, "feature/x"},  // U+00A0, U+2003
      {R"(other.git\n)", 1, {"proj"}, ""},
      {R"(oth\377er\n)", 0, {"proj"}, ""},
      {R"( \n)", 0, {"proj"}, ""},
  };
  for (const Case& c : cases) {
    // The script ignores its arguments, so the question for the origin and the one for the branch
    // get the same answer.
    write_text(bin / "git", "#!/bin/sh\nprintf '" + c.printf_format + "'\nexit " + std::to_string(c.status) + "\n");
    std::filesystem::permissions(bin / "git", std::filesystem::perms::owner_all);
    EXPECT_EQ(project_names(), c.names) << c.printf_format;
    EXPECT_EQ(git_branch(repo), c.branch) << c.printf_format;
  }
}

TEST(FindRepoName, NearestDirectoryHoldingGitEntry) {
  TempDir dir;
  const auto outer = dir.path() / "outer";
  const auto inner = outer / "deps" / "inner";
  std::filesystem::create_directories(outer / ".git");
  std::filesystem::create_directories(inner / "src");
  write_text(inner / ".git", "gitdir: elsewhere\n");  // a worktree's .git is a file
  // The byte 0xFF never occurs in UTF-8, so this directory's name cannot be given as text.
  const auto bad_name = dir.path() / "bad\xFF";
  std::filesystem::create_directories(bad_name / ".git");
  std::filesystem::create_directories(bad_name / "sub");

  EXPECT_EQ(find_repo_name(inner / "src"), "inner");
  EXPECT_EQ(find_repo_name(outer / "deps"), "outer");
  // The trailing slash adds an empty last component, which must not change the result.
  EXPECT_EQ(find_repo_name(outer / "deps" / ""), "outer");
  EXPECT_EQ(find_repo_name(bad_name / "sub"), std::nullopt);
  EXPECT_EQ(find_repo_name(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace tandrel
