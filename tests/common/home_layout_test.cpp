/*
 * Pins how an id is turned into directories under the home, and how a path is turned into display
 * text. The suffix of an id gives its kind, and the kind decides whether its perch is a directory
 * of its own or nested under a parent. Both parts compare text and paths without touching the
 * disk.
 */
#include "common/layout/layout.h"

#include <gtest/gtest.h>

#include "platform/path_text.h"

namespace tandrel {
namespace {

TEST(PerchPath, KindAndDirectoryOfEachIdForm) {
  const Home home{"/h"};
  struct Case {
    std::string id;
    std::optional<std::string> parent;
    IdSuffixKind kind;
    std::string perch;  // relative to veskery
  };
  using enum IdSuffixKind;
  // The last suffix counts, and cutting it off gives the parent: alpha-w1-w2 goes under alpha-w1.
  // It needs text before it, exact case and, for -w, ASCII digits up to the end, otherwise the id
  // is plain. An explicit parent replaces the derived one, but a plain id ignores it.
  const Case cases[] = {
      {"alpha", std::nullopt, plain, "alpha"},
      {"alpha-psyche", std::nullopt, psyche, "alpha/nested/alpha-psyche"},
      {"alpha-w3", std::nullopt, working, "alpha/nested/alpha-w3"},
      {"alpha-w3", "beta", working, "beta/nested/alpha-w3"},
      {"alpha-w3", "", working, "nested/alpha-w3"},  // an empty parent is still a parent
      {"alpha", "beta", plain, "alpha"},
      {"alpha-w1-w2", std::nullopt, working, "alpha-w1/nested/alpha-w1-w2"},
      {"alpha-w3-psyche", std::nullopt, psyche, "alpha-w3/nested/alpha-w3-psyche"},
      {"alpha-psyche-w2", std::nullopt, working, "alpha-psyche/nested/alpha-psyche-w2"},
      {"-psyche", std::nullopt, plain, "-psyche"},
      {"-w5", std::nullopt, plain, "-w5"},
      {"alpha-w", std::nullopt, plain, "alpha-w"},
      {"alpha-w12x", std::nullopt, plain, "alpha-w12x"},
      {"alpha-w1x-w", std::nullopt, plain, "alpha-w1x-w"},
      {"alpha-W3", std::nullopt, plain, "alpha-W3"},
      {"alpha-PSYCHE", std::nullopt, plain, "alpha-PSYCHE"},
      {"alpha-w007", std::nullopt, working, "alpha/nested/alpha-w007"},
      {"x-psyche", std::nullopt, psyche, "x/nested/x-psyche"},
      {"alpha-w\xD9\xA3", std::nullopt, plain, "alpha-w\xD9\xA3"},  // a non-ASCII digit
  };
  const std::filesystem::path veskery = "/h/veskery";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + (c.parent ? " parent " + *c.parent : ""));
    EXPECT_EQ(id_suffix_kind(c.id), c.kind);
    // The two paths part for nested ids: alpha-w3 has its perch in alpha/nested/alpha-w3 but its
    // stop request in alpha-w3/.stop.
    const Perch perch = home.perch(c.id, c.parent);
    EXPECT_EQ(perch.dir, veskery / platform::path_from_utf8(c.perch));
    // The stop request stays in the top-level directory of the id.
    EXPECT_EQ(perch.stop_request, veskery / platform::path_from_utf8(c.id) / ".stop");
  }
}

TEST(DisplayPath, NormalisesSeparatorsAndDropsTheVerbatimPrefix) {
  // The prefix goes in its slash form too, while the UNC part stays. Dot segments are not
  // resolved, and a byte that is not UTF-8 becomes U+FFFD, which is EF BF BD.
  const std::pair<std::string, std::string> cases[] = {
      {R"(\\?\C:\Users\x\proj)", "C:/Users/x/proj"},
      {R"(\\?\UNC\srv\share\p)", "UNC/srv/share/p"},
      {R"(C:\a\b)", "C:/a/b"},
      {R"(\\?\)", ""},
      {"//?/x", "x"},
      {"/home/u/p", "/home/u/p"},
      {"a/../b/./c", "a/../b/./c"},
      {"bad\xFFname", "bad\xEF\xBF\xBDname"},
  };
  for (const auto& [path, text] : cases) EXPECT_EQ(display_path(path), text) << path;
}

}  // namespace
}  // namespace tandrel
