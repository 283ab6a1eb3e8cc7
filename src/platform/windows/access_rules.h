// The judgement of a directory's owner and access list, apart from reading
// them, so that tests can give it any. Internal to src/platform/windows/ and
// its tests; the interface is platform/private_directory.h.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/private_directory.h"
#include "platform/windows/win32.h"

namespace tandrel::platform::access_rules {

// Whose directory counts as ours:
//   - the owner is the user (me), the token's default owner (an elevated
//     administrator's new files belong to the Administrators group), the
//     Administrators group or SYSTEM: a home that an elevated run made stays
//     usable by the same user's later normal runs, and neither of those can
//     be kept out anyway;
//   - the access list lets nobody but the user, SYSTEM, Administrators (and
//     "the owner", when that is one of them) write, delete or change rules.
// dacl null means no list: everyone may do everything. dir only names the
// directory in the repair command.
std::optional<NotPrivate> judge(const std::filesystem::path& dir, PSID owner, PACL dacl, PSID me, PSID default_owner);

}  // namespace tandrel::platform::access_rules
