// `vesk completion <shell>` prints a shell's completion script; the hidden
// `vesk __complete` answers the scripts, and `vesk __manual` prints the
// manual page that the build installs.
#include <fmt/format.h>

#include <charconv>
#include <cstddef>
#include <string>
#include <vector>

#include "common/base/output.h"
#include "vesk/commands/command_line.h"
#include "vesk/commands/commands.h"
#include "vesk/commands/completion.h"
#include "vesk/listener/exit_status.h"
#include "vesk/commands/manual_page.h"

namespace tandrel {

int completion_command(const Arguments& arguments) {
  CommandParser parser("completion",
                       "Print the completion script of a shell. bash: source <(vesk completion bash), or save it as "
                       "~/.local/share/bash-completion/completions/vesk. zsh: save it as _vesk in a directory of "
                       "$fpath. fish: vesk completion fish > ~/.config/fish/completions/vesk.fish. PowerShell: vesk "
                       "completion powershell | Out-String | Invoke-Expression, in your $PROFILE. 'cmake --install' "
                       "puts all four in place.");
  std::string shell;
  parser.app.add_option("shell", shell, "the shell")
      ->required()
      ->check(CLI::IsMember({"bash", "zsh", "fish", "powershell"}));
  if (const auto status = parse_command(parser, arguments)) return *status;
  write_out(std::string(completion_script(shell).value_or("")));
  return kExitOk;
}

// Arguments: the count N of the words before the one under the cursor,
// those N words, and that word (left out when empty). Whatever is wrong, it
// offers nothing and ends with 0: a shell shows no error from it.
int complete_command(const Arguments& arguments) {
  std::size_t count = 0;
  if (arguments.empty()) return kExitOk;
  const std::string& first = arguments[0];
  const auto [stop, error] = std::from_chars(first.data(), first.data() + first.size(), count);
  if (error != std::errc() || stop != first.data() + first.size() || count > arguments.size() - 1) return kExitOk;
  const auto first_word = arguments.begin() + 1;
  const std::vector<std::string> before(first_word, first_word + static_cast<std::ptrdiff_t>(count));
  const std::string current = arguments.size() > count + 1 ? arguments[count + 1] : std::string();
  std::string text;
  for (const std::string& candidate : completion_candidates(before, current, known_listener_ids())) {
    text += candidate + "\n";
  }
  write_out(text);
  return kExitOk;
}

int manual_command(const Arguments& /*arguments*/) {
  write_out(manual_page());
  return kExitOk;
}

}  // namespace tandrel
