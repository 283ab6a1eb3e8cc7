#include "common/records/plugin_lookup.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "common/records/cached_install_lookup.h"
#include "platform/executable_name.h"
#include "platform/file_name_rules.h"
#include "support/temp_dir.h"

namespace tandrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// A profile directory with a manifest, and two install directories: one that
// holds the listener executable and one that does not.
class PluginLookup : public ::testing::Test {
 protected:
  PluginLookup() {
    write_text(installed(), "binary");
    fs::create_directories(empty_dir());
  }

  fs::path profile() const { return dir_.path() / "profile"; }
  fs::path with_exe() const { return dir_.path() / "plugin"; }
  fs::path empty_dir() const { return dir_.path() / "empty"; }
  fs::path installed() const { return with_exe() / platform::executable_file_name("vesk"); }
  fs::path manifest_path(const fs::path& home) const { return home / ".claude" / "plugins" / "installed_plugins.json"; }

  // Writes a manifest naming one install path.
  void write_manifest(const std::string& install_path) {
    const nlohmann::json manifest = {{"plugins", {{"tandrel@fenlow", {{{"installPath", install_path}}}}}}};
    write_text(manifest_path(profile()), manifest.dump());
  }

  TempDir dir_;
  ScopedEnv user_profile_{"USERPROFILE", profile().string()};
  ScopedEnv home_{"HOME", std::nullopt};
};

std::string replaced(std::string text, const std::string& marker, const fs::path& path) {
  const std::string quoted = nlohmann::json(path.string()).dump();
  for (std::size_t at; (at = text.find(marker)) != std::string::npos;) text.replace(at, marker.size(), quoted);
  return text;
}

TEST_F(PluginLookup, ManifestShapes) {
  struct Case {
    std::optional<std::string> manifest;  // @W@: holds the executable; @E@: does not
    bool found;
  };
  const Case cases[] = {
      {std::nullopt, false},
      {"not json", false},
      {"", false},
      {"[]", false},
      {R"({"plugins":{}})", false},
      {R"({"plugins":[]})", false},
      {R"({"plugins":{"other@x":[{"installPath":@W@}]}})", false},
      {R"({"plugins":{"tandrel@fenlow":[]}})", false},
      {R"({"plugins":{"tandrel@fenlow":{"installPath":@W@}}})", false},
      {R"({"plugins":{"tandrel@fenlow":["x"]}})", false},
      {R"({"plugins":{"tandrel@fenlow":[{"version":"1"}]}})", false},
      {R"({"plugins":{"tandrel@fenlow":[{"installPath":7}]}})", false},
      {R"({"plugins":{"tandrel@fenlow":[{"installPath":@E@}]}})", false},
      {"// note\n" R"({"plugins":{"tandrel@fenlow":[{"installPath":@W@}]}})", false},
      {"{\"plugins\":{\"tandrel@fenlow\":[{\"installPath\":@W@,\"x\":\"\xFF\"}]}}", false},
      // A byte-order mark is not JSON text; it reads as a malformed manifest.
      {"\xEF\xBB\xBF" R"({"plugins":{"tandrel@fenlow":[{"installPath":@W@}]}})", false},
      {R"({"version":2,"plugins":{"tandrel@fenlow":[{"installPath":@W@,"scope":"user"}]}})", true},
      // Only the first install record counts.
      {R"({"plugins":{"tandrel@fenlow":[{"installPath":@E@},{"installPath":@W@}]}})", false},
      {R"({"plugins":{"tandrel@fenlow":[{"installPath":@W@},{"installPath":@E@}]}})", true},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    fs::remove(manifest_path(profile()), ignored);
    if (c.manifest) write_text(manifest_path(profile()), replaced(replaced(*c.manifest, "@W@", with_exe()), "@E@", empty_dir()));
    const std::optional<fs::path> found = find_installed_vesk_exe();
    const std::string label = c.manifest.value_or("(no manifest)");
    ASSERT_EQ(found.has_value(), c.found) << label;
    if (found) {
      EXPECT_EQ(*found, installed()) << label;
    }
  }
}

TEST_F(PluginLookup, ProfileDirectoryFromTheEnvironment) {
  write_manifest(with_exe().string());
  const std::string elsewhere = (dir_.path() / "elsewhere").string();
  struct Case {
    std::optional<std::string> user_profile, home;
    bool found;
  };
  const Case cases[] = {
      {profile().string(), elsewhere, true},
      {std::nullopt, profile().string(), true},
      {"\xFF", profile().string(), true},  // not UTF-8: HOME is used
      {elsewhere, profile().string(), false},  // a set USERPROFILE wins
      {std::nullopt, std::nullopt, false},
      {std::nullopt, "\xFF", false},
  };
  for (const Case& c : cases) {
    ScopedEnv user_profile("USERPROFILE", c.user_profile);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(find_installed_vesk_exe().has_value(), c.found)
        << c.user_profile.value_or("(unset)") << " / " << c.home.value_or("(unset)");
  }
}

TEST_F(PluginLookup, InstalledExecutableOtherThanTheRunningOne) {
  fs::create_directory_symlink(with_exe(), dir_.path() / "link");
  const fs::path other = dir_.path() / "other" / "vesk";
  write_text(other, "another binary");
  struct Case {
    std::string install_path;
    fs::path running;
    bool other;
  };
  const std::string w = with_exe().string();
  const Case cases[] = {
      {w, installed(), false},
      {w + "/./", installed(), false},
      {(dir_.path() / "." / "plugin").string(), installed(), false},
      {w + "//", installed(), false},
      {(dir_.path() / "link").string(), installed(), false},  // same file through a directory link
      {w, dir_.path() / "link" / "vesk", false},
      {w, other, true},
      {w, dir_.path() / "missing" / "vesk", true},  // the running path cannot be resolved
  };
  for (const Case& c : cases) {
    write_manifest(c.install_path);
    // What installed_vesk_exe_if_other decides, with c.running as the
    // running executable.
    const std::optional<fs::path> found = find_installed_vesk_exe();
    ASSERT_TRUE(found) << c.install_path;
    EXPECT_TRUE(same_file_path(*found, installed())) << c.install_path;
    EXPECT_EQ(!same_file_path(*found, c.running), c.other) << c.install_path << " vs " << c.running;
  }
}

TEST_F(PluginLookup, RunningExecutableIsNotTheInstalledOne) {
  write_manifest(with_exe().string());
  EXPECT_EQ(installed_vesk_exe_if_other(), installed());
}

// The loop's lookup reads the manifest only when its metadata changed, yet
// sees every change: a rewrite, one whose time stamp was set back, a removal
// at the next call; one of the same size right after a read (which may keep
// the stamp) at the first call once the manifest has settled, and no sooner.
TEST_F(PluginLookup, CachedLookupSeesEveryChangeAtTheNextCall) {
  // Same length as with_exe(), so that manifests naming either are the same size.
  const fs::path twin = dir_.path() / "plugix";
  fs::create_directories(twin);
  const auto aged = [&](fs::file_time_type::duration by) {
    fs::last_write_time(manifest_path(profile()), fs::file_time_type::clock::now() - by);
  };
  CachedInstallLookup lookup;
  EXPECT_EQ(lookup.installed_vesk_exe_if_other(), std::nullopt);

  write_manifest(with_exe().string());
  EXPECT_EQ(lookup.installed_vesk_exe_if_other(), installed());
  write_manifest(twin.string());  // same size, at once
  const auto owed = lookup.read_again_within();
  ASSERT_TRUE(owed);
  EXPECT_LE(*owed, std::chrono::seconds(1));
  std::this_thread::sleep_for(*owed + std::chrono::milliseconds(50));  // Windows' sleeps may end a tick early
  EXPECT_EQ(lookup.read_again_within(), std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(lookup.installed_vesk_exe_if_other(), std::nullopt);

  write_manifest(with_exe().string());
  aged(std::chrono::hours(2));
  EXPECT_EQ(lookup.installed_vesk_exe_if_other(), installed());
  EXPECT_EQ(lookup.installed_vesk_exe_if_other(), installed());
  write_manifest(twin.string());
  aged(std::chrono::hours(1));
  EXPECT_EQ(lookup.installed_vesk_exe_if_other(), std::nullopt);

  write_manifest(with_exe().string());
  EXPECT_EQ(lookup.installed_vesk_exe_if_other(), installed());
  fs::remove(installed());
  EXPECT_EQ(lookup.installed_vesk_exe_if_other(), std::nullopt);
  write_text(installed(), "binary");
  fs::remove(manifest_path(profile()));
  EXPECT_EQ(lookup.installed_vesk_exe_if_other(), std::nullopt);

  // Another profile in the environment: its manifest, from the next call on.
  write_manifest(twin.string());
  aged(std::chrono::hours(1));
  EXPECT_EQ(lookup.installed_vesk_exe_if_other(), std::nullopt);
  const fs::path other_profile = dir_.path() / "other";
  const nlohmann::json other = {{"plugins", {{"tandrel@fenlow", {{{"installPath", with_exe().string()}}}}}}};
  write_text(manifest_path(other_profile), other.dump());
  {
    ScopedEnv switched("USERPROFILE", other_profile.string());
    EXPECT_EQ(lookup.installed_vesk_exe_if_other(), installed());
  }
  EXPECT_EQ(lookup.installed_vesk_exe_if_other(), std::nullopt);
}

TEST(SameFilePath, ComponentsThenCanonicalForms) {
  TempDir dir;
  write_text(dir.path() / "a" / "f", "x");
  struct Case {
    fs::path a, b;
    bool same;
  };
  // Paths under /nonexistent cannot be resolved, so only their components
  // can make them the same.
  const Case cases[] = {
      {"/nonexistent/./d/f", "/nonexistent/d/f", true},
      {"/nonexistent//d/", "/nonexistent/d", true},
      {"x/y", "./x/y", true},
      {"/nonexistent/D/f", "/nonexistent/d/f", false},
      {"/nonexistent/d/../e", "/nonexistent/e", false},
      {dir.path() / "a" / ".." / "a" / "f", dir.path() / "a" / "f", true},
      {dir.path() / "a" / "f", dir.path() / "a" / "g", false},
      // g does not exist: POSIX must look it up to go back from it, Windows
      // takes ".." by the text before any lookup.
      {dir.path() / "a" / "g" / ".." / "f", dir.path() / "a" / "f",
       platform::native_file_name_rules() == platform::FileNameRules::windows},
  };
  for (const Case& c : cases) EXPECT_EQ(same_file_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(WorkingPerchNotice, MarkerAnywhereExactBytes) {
  struct Case {
    std::string text;
    bool notice;
  };
  const Case cases[] = {
      {"[WORKING_PERCH_NOTICE]", true},
      {"[WORKING_PERCH_NOTICE] you are in a worker perch", true},
      {"note: [WORKING_PERCH_NOTICE] here", true},
      {"trailing [WORKING_PERCH_NOTICE]", true},
      {"[WORKING_PERCh_NOTICE]", false},
      {"[WORKING_PERCH_NOTICE", false},
      {"WORKING_PERCH_NOTICE", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_working_perch_notice(c.text), c.notice) << c.text;
}

}  // namespace
}  // namespace tandrel
