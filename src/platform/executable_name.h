// The file name the system gives an executable of a base name: the base name
// with the platform's executable suffix (".exe" on Windows, none on POSIX).
#pragma once

#include <string>
#include <string_view>

namespace tandrel::platform {

std::string executable_file_name(std::string_view base_name);

}  // namespace tandrel::platform
