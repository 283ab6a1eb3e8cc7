// The assistant session that a command runs in, as its environment and the
// assistant's hook input tell it. The assistant's client gives every hook,
// monitor and tool command it starts CLAUDE_CODE_SESSION_ID (the session) and
// CLAUDE_PID (its own process).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/records/session_claims.h"

namespace tandrel {

// VESK_SESSION_ID when set and UTF-8 (an empty value counts), else the id the
// caller was told (a hook's input), else CLAUDE_CODE_SESSION_ID; nullopt
// outside a session.
std::optional<std::string> assistant_session_id(const std::optional<std::string>& reported = std::nullopt);

// CLAUDE_PID when it holds a process id in decimal digits, else 0.
std::uint32_t assistant_client_pid();

// The folder as display_path text: the reported one (a hook's input), else
// the current directory, else the empty text.
std::string project_dir_text(const std::optional<std::string>& reported = std::nullopt);

// The claimant this process speaks for, or nullopt outside a session.
std::optional<Claimant> current_claimant(const std::optional<std::string>& reported_session = std::nullopt,
                                         const std::optional<std::string>& reported_dir = std::nullopt);

}  // namespace tandrel
