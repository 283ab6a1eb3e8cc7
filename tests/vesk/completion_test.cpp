// Completion: the candidates made from the commands' own definitions, and
// the scripts that `vesk completion` prints.
#include "vesk/commands/completion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "support/child_process.h"
#include "support/temp_dir.h"
#include "vesk/commands/command_shape.h"
#include "vesk/commands/command_table.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kIds = {"api", "web", "web-w1"};

TEST(CompletionCandidates, FollowTheCommandsAndTheirOptions) {
  using Words = std::vector<std::string>;
  const struct {
    Words before;
    std::string current;
    Words expected;
  } cases[] = {
      {{}, "st", {"status", "stop"}},
      {{}, "--v", {"--version"}},
      {{"help"}, "fo", {"forget"}},
      {{"nonsense"}, "", {}},
      {{"send"}, "w", {"web", "web-w1"}},           // the recipient is an id
      {{"send", "web"}, "", {}},                    // the body is free text
      {{"send", "web", "--"}, "-", {}},             // after "--" nothing is an option
      {{"send", "--from"}, "a", {"api"}},           // an option's value
      {{"send", "--from", "api"}, "", kIds},        // the value is not a positional
      {{"send"}, "--w", {"--wait", "--wait-reply"}},
      {{"status", "--json"}, "", kIds},
      {{"poll", "web"}, "", {"listen"}},
      {{"poll", "web", "listen", "--color"}, "a", {"auto", "always"}},
      {{"poll", "web", "listen"}, "--color=n", {"--color=never"}},
      {{"poll", "web", "listen", "--color", "="}, "", {"auto", "always", "never"}},  // as bash splits it
      {{"poll", "web", "listen", "--color"}, "=", {"auto", "always", "never"}},
      {{"poll", "web", "listen", "--interval-ms"}, "", {}},
      {{"completion"}, "", {"bash", "zsh", "fish", "powershell"}},
      {{"hook"}, "S", {"SessionStart", "Stop", "SessionEnd"}},
      {{"forget"}, "--f", {"--force"}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& word : c.before) line += word + " ";
    EXPECT_EQ(completion_candidates(c.before, c.current, kIds), c.expected) << line << "[" << c.current << "]";
  }
}

// Every command and every option it takes can be completed.
TEST(CompletionCandidates, OfferEveryCommandAndOption) {
  for (const tandrel::Command& command : command_table()) {
    const std::string name(command.name);
    const std::vector<std::string> offered = completion_candidates({}, name, {});
    EXPECT_NE(std::ranges::find(offered, name), offered.end()) << name;
    const std::optional<CommandShape> shape = command_shape(command);
    ASSERT_TRUE(shape) << name;
    for (const ArgumentShape& option : shape->options) {
      for (const std::string& option_name : option.names) {
        const std::vector<std::string> options = completion_candidates({name}, option_name, {});
        EXPECT_NE(std::ranges::find(options, option_name), options.end()) << name << " " << option_name;
      }
    }
  }
  EXPECT_TRUE(completion_candidates({}, "__", {}).empty());  // the hidden commands stay hidden
}

// What `vesk completion` prints is the script that is installed.
TEST(CompletionCommand, PrintsTheInstalledScripts) {
  for (const auto& [shell, file] :
       {std::pair{"bash", "vesk.bash"}, {"zsh", "_vesk"}, {"fish", "vesk.fish"}, {"powershell", "vesk.ps1"}}) {
    ChildProcess child(vesk_executable(), {"completion", shell});
    EXPECT_EQ(child.wait(20s), 0) << child.err();
    EXPECT_EQ(child.out(), read_text(std::filesystem::path(VESK_COMPLETION_DIR) / file)) << shell;
  }
}

}  // namespace
}  // namespace tandrel::testing
