// The command line and environment block that Windows process creation takes.
// Pure functions, built on every platform so their quoting is tested
// everywhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tandrel::platform {

// The program in double quotation marks, then each argument after one space,
// in double quotation marks and quoted so that the usual Windows argument
// parser gets it back unchanged: a quotation mark inside it gets a backslash,
// and backslashes before a quotation mark (the closing one included) are
// doubled. UTF-16; invalid UTF-8 becomes U+FFFD. The last unit is a NUL.
std::u16string build_command_line(const std::filesystem::path& program, const std::vector<std::string>& args);

// "name=value" NUL for each pair, in the given order, and one more NUL at the
// end. nullopt for an empty list: the child then inherits our environment.
std::optional<std::u16string> build_environment_block(const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace tandrel::platform
