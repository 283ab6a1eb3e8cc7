// Project and branch probes: names for the project the listener works in and
// the checked-out git branch. They never fail; a missing repository, a missing
// git program or any error just yields less.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tandrel {

// How long a git child may run before it is killed and counts as failed.
inline constexpr std::chrono::milliseconds kGitTimeLimit{5000};

// The name of the nearest directory, from start upwards, that holds an entry
// named ".git": its last path component. nullopt when there is none, or when
// that directory has no last component or its name is not valid UTF-8.
std::optional<std::string> find_repo_name(const std::filesystem::path& start);

// At most two distinct names: the repository's directory name (outside any
// repository, the working directory's own name), then the repository name of
// the "origin" remote when it differs. git runs only inside a repository.
std::vector<std::string> project_names();

// The short name of the branch checked out in dir (an empty path means the
// working directory); empty outside a repository, with a detached head, or
// when git fails. git runs only inside a repository (a ".git" entry in dir
// or above it).
std::string git_branch(const std::filesystem::path& dir);

}  // namespace tandrel
