// Shell completion. The scripts for bash, zsh, fish and PowerShell hold no lists
// of their own: each asks `vesk __complete N WORD... [CURRENT]` (the N words
// between "vesk" and the word under the cursor, then that word, left out when
// empty) and offers what it prints, one candidate a line. The candidates
// come from the command table and each command's own parser
// (command_shape.h), and listener ids from the home.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// The candidates for current, the word under the cursor, after the words
// before it (the program's name left out). ids: the listener ids offered
// where one is expected. A word "=" before, or as, current stands for the
// "=" of "--option=value" that bash splits off as a word of its own: the
// values then come bare.
std::vector<std::string> completion_candidates(const std::vector<std::string>& before, std::string current,
                                               const std::vector<std::string>& ids);

// The listener ids known under the home (perches, nested ones included, and
// pulse files), sorted; none when no home exists. Creates nothing.
std::vector<std::string> known_listener_ids();

// The completion script of a shell: "bash", "zsh" or "powershell".
std::optional<std::string_view> completion_script(std::string_view shell);

}  // namespace tandrel
