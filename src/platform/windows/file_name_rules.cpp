/*
 * Selects the Windows rule set as this platform's native one.
 */
#include "platform/file_name_rules.h"

namespace tandrel::platform {

FileNameRules native_file_name_rules() { return FileNameRules::windows; }

}  // namespace tandrel::platform
