#include "common/records/probes.h"
#include "platform/path_text.h"

#include <cstdint>
#include <string_view>

#include "common/base/utf8.h"
#include "platform/process.h"

namespace tandrel {
namespace {


// git's standard output when it ran and exited with status 0 and the output
// is valid UTF-8.
std::optional<std::string> git_output(const std::vector<std::string>& args) {
  const platform::Result<platform::CapturedRun> run = platform::run_captured("git", args, kGitTimeLimit);
  if (!run || run->exit_status != 0 || !is_valid_utf8(run->output)) return std::nullopt;
  return run->output;
}

// The repository name in a remote URL: after the last "/", then after the
// last ":", without one trailing ".git".
std::string repository_name_of_url(std::string_view url) {
  // "host:team/tool.git" becomes "tool.git" here and "tool" at the end. The colon step serves
  // forms without a slash, such as "host:tool.git". A URL that ends in a slash gives an empty
  // name, which project_names drops.
  if (const std::size_t slash = url.rfind('/'); slash != std::string_view::npos) url.remove_prefix(slash + 1);
  if (const std::size_t colon = url.rfind(':'); colon != std::string_view::npos) url.remove_prefix(colon + 1);
  if (url.ends_with(".git")) url.remove_suffix(4);
  return std::string(url);
}

std::optional<std::string> last_component_text(const std::filesystem::path& dir) {
  const std::string name = platform::path_to_utf8(dir.filename());
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

// The nearest directory from start upwards that holds a ".git" entry.
std::optional<std::filesystem::path> repository_root(const std::filesystem::path& start) {
  std::filesystem::path candidate = start;
  // "/a/b/" names the directory b.
  if (!candidate.has_filename() && candidate.has_relative_path()) candidate = candidate.parent_path();
  for (;;) {
    std::error_code error;
    if (std::filesystem::exists(candidate / ".git", error)) return candidate;
    std::filesystem::path parent = candidate.parent_path();
    if (parent.empty() || parent == candidate) return std::nullopt;
    candidate = std::move(parent);
  }
}

}  // namespace

std::optional<std::string> find_repo_name(const std::filesystem::path& start) {
  const std::optional<std::filesystem::path> root = repository_root(start);
  if (!root) return std::nullopt;
  return last_component_text(*root);
}

std::vector<std::string> project_names() {
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error) return {};
  const std::optional<std::string> repo = find_repo_name(cwd);
  if (!repo) {
    if (std::optional<std::string> own = last_component_text(cwd)) return {*own};
    return {};
  }
  std::vector<std::string> names{*repo};
  const std::optional<std::string> url = git_output({"-C", platform::path_to_utf8(cwd), "remote", "get-url", "origin"});
  if (!url) return names;
  const std::string trimmed(trim_white_space(*url));
  if (trimmed.empty()) return names;
  const std::string origin = repository_name_of_url(trimmed);
  if (!origin.empty() && origin != names.front()) names.push_back(origin);
  return names;
}

std::string git_branch(const std::filesystem::path& dir) {
  // Outside any repository git has no branch to tell, as it has no origin
  // for project_names: starting it would only cost a listener's start its
  // time.
  std::error_code error;
  const std::filesystem::path where = dir.empty() ? std::filesystem::current_path(error) : dir;
  if (!error && !repository_root(where)) return "";
  const std::optional<std::string> branch = git_output({"-C", platform::path_to_utf8(dir), "symbolic-ref", "--short", "-q", "HEAD"});
  if (!branch) return "";
  return std::string(trim_white_space(*branch));
}

}  // namespace tandrel
