// The home and its fixed directories are used only when they are private to
// the user: another user who owns them, or can write into them, could plant
// alarms and messages that the session takes for genuine, or read the queue.
#pragma once

#include <filesystem>

namespace tandrel {

// The fixed text of the fault raised for a directory that is not private.
inline constexpr const char* kNotPrivateMessage = "Refusing a tandrel directory that is not private";

// Raises FatalError "<kNotPrivateMessage>: <dir> is <why>; <what to do>" when
// an entry exists at dir and is not private to the user, or when it cannot
// be examined. Nothing is read from or written to the directory.
void require_private_dir(const std::filesystem::path& dir);

// require_private_dir for the home, then for its veskery and pulses
// directories (each only when it exists).
void require_private_home(const std::filesystem::path& home);

}  // namespace tandrel
