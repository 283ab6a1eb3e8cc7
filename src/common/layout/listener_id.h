// Which texts may name a listener. An id becomes a path component below
// veskery (its perch), and a worker or psyche id also names its parent's
// perch; both must stay one plain entry of veskery, or a command would read
// and write files elsewhere ("..-w1" implies the parent "..").
// Pure: the rule set is an argument (platform::native_file_name_rules()).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/file_name_rules.h"

namespace tandrel {

// Why the id cannot name a listener, or nullopt when it can. Refused: the
// empty text, "." and "..", a "/" (and on Windows "\" and ":", device names
// such as CON or nul.txt, and a trailing dot or space), the name of the
// registry or one of its companion files, and any id whose derived parent
// (perch_path.h) is refused by the same rules.
std::optional<std::string> listener_id_refusal(std::string_view id, platform::FileNameRules rules);

}  // namespace tandrel
