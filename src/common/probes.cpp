/*
 * Works out what project and branch a directory belongs to. The repository name comes from walking
 * up the file system, while the origin's name and the branch come from running git. Failures are
 * not reported as errors: they shorten the list of names or leave the branch empty.
 */
#include "common/probes.h"

#include <cstdint>
#include <string_view>

#include "common/utf8.h"
#include "platform/process.h"

namespace tandrel {
namespace {

// Length of the Unicode white-space character that ends (at_end) or begins
// text, 0 when there is none. The text is valid UTF-8.
std::size_t white_space_length(std::string_view text, bool at_end) {
  static constexpr std::string_view kWhiteSpace[] = {
      "\t", "\n", "\v", "\f", "\r", " ",
      "\xC2\x85", "\xC2\xA0",                                        // U+0085, U+00A0
      "\xE1\x9A\x80",                                                // U+1680
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",  // U+2000..
      "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",                // ..U+200A
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",                // U+2028, U+2029, U+202F
      "\xE2\x81\x9F", "\xE3\x80\x80",                                // U+205F, U+3000
  };
  for (const std::string_view space : kWhiteSpace) {
    // Comparing bytes is enough: in valid UTF-8 each entry starts with a lead byte or is ASCII, so
    // it cannot match the middle of another character.
    if (at_end ? text.ends_with(space) : text.starts_with(space)) return space.size();
  }
  return 0;
}

// Each pass removes one whole character, and the loops end on empty text because no entry matches
// it.
std::string trim_white_space(std::string_view text) {
  while (const std::size_t n = white_space_length(text, false)) text.remove_prefix(n);
  while (const std::size_t n = white_space_length(text, true)) text.remove_suffix(n);
  return std::string(text);
}

// git's standard output when it ran and exited with status 0 and the output
// is valid UTF-8.
std::optional<std::string> git_output(const std::vector<std::string>& args) {
  const std::optional<platform::CapturedRun> run = platform::run_captured("git", args, kGitTimeLimit);
  if (!run || run->exit_status != 0 || !is_valid_utf8(run->output)) return std::nullopt;
  return run->output;
}

// The repository name in a remote URL: after the last "/", then after the
// last ":", without one trailing ".git".
std::string repository_name_of_url(std::string_view url) {
  // The slash is cut before the colon, so "git@host:team/tool.git" becomes "tool.git" and then
  // "tool". Without a slash, "host:tool.git" relies on the colon step. A URL ending in "/" gives
  // an empty name, which project_names drops.
  if (const std::size_t slash = url.rfind('/'); slash != std::string_view::npos) url.remove_prefix(slash + 1);
  if (const std::size_t colon = url.rfind(':'); colon != std::string_view::npos) url.remove_prefix(colon + 1);
  if (url.ends_with(".git")) url.remove_suffix(4);
  return std::string(url);
}

std::optional<std::string> last_component_text(const std::filesystem::path& dir) {
  const std::string name = dir.filename().string();
  // A root directory has no filename, hence no name.
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

}  // namespace

std::optional<std::string> find_repo_name(const std::filesystem::path& start) {
  std::filesystem::path candidate = start;
  // "/a/b/" names the directory b.
  if (!candidate.has_filename() && candidate.has_relative_path()) candidate = candidate.parent_path();
  for (;;) {
    std::error_code error;
    // The nearest ".git" wins, be it a directory or the file a linked worktree has. A failed check
    // counts as absent and the walk goes on upwards; a match whose name is unusable ends it with
    // nullopt.
    if (std::filesystem::exists(candidate / ".git", error)) return last_component_text(candidate);
    std::filesystem::path parent = candidate.parent_path();
    // An absolute path stops at the root, which is its own parent; a relative one such as "a/b"
    // stops after "a", when the parent is empty.
    if (parent.empty() || parent == candidate) return std::nullopt;
    candidate = std::move(parent);
  }
}

std::vector<std::string> project_names() {
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error) return {};
  const std::optional<std::string> repo = find_repo_name(cwd);
  // Without a repository name the folder's own name stands in, and git is not run.
  if (!repo) {
    if (std::optional<std::string> own = last_component_text(cwd)) return {*own};
    return {};
  }
  std::vector<std::string> names{*repo};
  const std::optional<std::string> url = git_output({"-C", cwd.string(), "remote", "get-url", "origin"});
  if (!url) return names;
  const std::string trimmed = trim_white_space(*url);
  if (trimmed.empty()) return names;
  const std::string origin = repository_name_of_url(trimmed);
  // The directory name stays first; the origin's name is added only when it differs, as in a clone
  // into a renamed folder.
  if (!origin.empty() && origin != names.front()) names.push_back(origin);
  return names;
}

std::string git_branch(const std::filesystem::path& dir) {
  // With a detached HEAD, symbolic-ref exits with a non-zero status, so the result is empty.
  const std::optional<std::string> branch = git_output({"-C", dir.string(), "symbolic-ref", "--short", "-q", "HEAD"});
  if (!branch) return "";
  return trim_white_space(*branch);
}

}  // namespace tandrel
