// Which names the file system of this platform takes as one plain entry of a
// directory. Checks of names that become path components (listener ids) pick
// their rule set here, so they stay pure and testable on every platform.
#pragma once

namespace tandrel::platform {

enum class FileNameRules {
  posix,    // "/" separates; "." and ".." name other directories
  windows,  // also "\" and ":", device names (CON, NUL, COM1 ...), and a
            // trailing dot or space, which the system strips
};

FileNameRules native_file_name_rules();

}  // namespace tandrel::platform
