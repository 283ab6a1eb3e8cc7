/*
 * Selects the POSIX rules for file names on this platform.
 */
#include "platform/file_name_rules.h"

namespace tandrel::platform {

FileNameRules native_file_name_rules() { return FileNameRules::posix; }

}  // namespace tandrel::platform
