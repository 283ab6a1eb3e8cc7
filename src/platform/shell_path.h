// How the assistant's shell writes a path: the client runs its hooks and its
// tool commands through bash, which on Windows is Git Bash (MSYS), where a
// PATH entry reads /c/Users/... rather than C:\Users\....
#pragma once

#include <filesystem>
#include <string>

namespace tandrel::platform {

// The path as that shell's text: on POSIX its own text; on Windows with "/"
// separators and a drive "C:" as "/c".
std::string shell_path_text(const std::filesystem::path& path);

}  // namespace tandrel::platform
