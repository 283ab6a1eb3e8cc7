/*
 * Appends ".exe" unconditionally, even to a name already ending in it.
 */
#include "platform/executable_name.h"

namespace tandrel::platform {

std::string executable_file_name(std::string_view base_name) { return std::string(base_name) + ".exe"; }

}  // namespace tandrel::platform
