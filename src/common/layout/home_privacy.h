// The home and its fixed directories are used only when they are private to
// the user: another user who owns them, or can write into them, could plant
// alarms and messages that the session takes for genuine, or read the queue.
#pragma once

#include <filesystem>

#include "platform/error.h"

namespace tandrel {

// The fixed text of the fault raised for a directory that is not private.
inline constexpr const char* kNotPrivateMessage = "Refusing a tandrel directory that is not private";

// Fails when an entry exists at dir and is not private to the user (code
// Errc::refused), or when it cannot be examined (the system's code). The
// context is the whole fault text, "<kNotPrivateMessage>: <dir> is <why>;
// <what to do>". Nothing is read from or written to the directory.
platform::Result<void> check_private_dir(const std::filesystem::path& dir);

// check_private_dir for the home, then for its veskery and pulses
// directories (each only when it exists).
platform::Result<void> check_private_home(const std::filesystem::path& home);

// The same checks, raising FatalError with the fault text instead.
void require_private_dir(const std::filesystem::path& dir);
void require_private_home(const std::filesystem::path& home);

}  // namespace tandrel
