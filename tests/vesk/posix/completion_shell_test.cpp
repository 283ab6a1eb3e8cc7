// The completion scripts at work: each shell this machine has loads vesk's
// script and completes command lines through the built vesk.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "platform/env.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// Runs a shell on a driver script that loads vesk's completion script and
// completes one command line; what it offers, one per line.
class ShellCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.home() / "pulses");
    write_text(home_.home() / "pulses" / "web.json", "[]");
    write_text(home_.home() / "pulses" / "api.json", "[]");
  }

  static std::optional<std::filesystem::path> find_shell(const std::vector<std::filesystem::path>& places) {
    for (const auto& place : places) {
      if (std::filesystem::exists(place)) return place;
    }
    return std::nullopt;
  }

  std::vector<std::string> complete(const std::filesystem::path& shell, std::vector<std::string> arguments) {
    // The scripts run "vesk" as the command line names it.
    const std::string path = vesk_executable().parent_path().string() + ":" +
                             platform::get_env("PATH").value_or("/usr/bin:/bin");
    ChildProcess child(shell, arguments, {{"PATH", path}, {"TANDREL_HOME", home_.home().string()}});
    const auto status = child.wait(30s);
    EXPECT_EQ(status, 0) << child.err();
    return lines_of(child.out());
  }

  std::filesystem::path script(const char* name) const { return std::filesystem::path(VESK_COMPLETION_DIR) / name; }
  std::filesystem::path driver(const char* name, const std::string& text) {
    write_text(home_.root() / name, text);
    return home_.root() / name;
  }

  TestHome home_;
};

TEST_F(ShellCompletion, Bash) {
  const auto bash = find_shell({"/bin/bash", "/usr/bin/bash"});
  if (!bash) GTEST_SKIP() << "bash is not installed";
  // As bash fills them in for the script's function: the words of the line
  // and the index of the one under the cursor.
  const auto run = driver("complete.bash",
                          "source \"$1\"; shift\nCOMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _vesk\n"
                          "printf '%s\\n' \"${COMPREPLY[@]}\"\n");
  const auto complete_line = [&](std::vector<std::string> words) {
    words.insert(words.begin(), {run.string(), script("vesk.bash").string(), "vesk"});
    return complete(*bash, words);
  };
  EXPECT_EQ(complete_line({"st"}), (std::vector<std::string>{"status", "stop"}));
  EXPECT_EQ(complete_line({"cancel", ""}), (std::vector<std::string>{"api", "web"}));
  EXPECT_EQ(complete_line({"poll", "web", "listen", "--color", "=", "n"}), std::vector<std::string>{"never"});
  EXPECT_EQ(complete_line({"send", "web", "hi", "--w"}), (std::vector<std::string>{"--wait", "--wait-reply"}));
}

TEST_F(ShellCompletion, Zsh) {
  const auto zsh = find_shell({"/bin/zsh", "/usr/bin/zsh"});
  if (!zsh) GTEST_SKIP() << "zsh is not installed";
  // As zsh loads a completion function from its file, with compadd standing
  // in for the completion system's.
  const auto run = driver("complete.zsh",
                          "compadd() { print -l -- \"${(@P)2}\" }\n"
                          "eval \"_vesk() { $(<$1) }\"; shift\n"
                          "words=(\"$@\"); CURRENT=$#; _vesk\n");
  const auto complete_line = [&](std::vector<std::string> words) {
    words.insert(words.begin(), {run.string(), script("_vesk").string(), "vesk"});
    return complete(*zsh, words);
  };
  EXPECT_EQ(complete_line({"st"}), (std::vector<std::string>{"status", "stop"}));
  EXPECT_EQ(complete_line({"cancel", ""}), (std::vector<std::string>{"api", "web"}));
  EXPECT_EQ(complete_line({"poll", "web", "listen", "--color=a"}),
            (std::vector<std::string>{"--color=auto", "--color=always"}));
}

TEST_F(ShellCompletion, Fish) {
  const auto fish = find_shell({"/usr/bin/fish", "/bin/fish", "/usr/local/bin/fish"});
  if (!fish) GTEST_SKIP() << "fish is not installed";
  // complete -C asks fish for what it offers on a command line.
  const auto complete_line = [&](const std::string& line) {
    std::vector<std::string> offered = complete(*fish, {"--no-config", "-c", "source $argv[1]; complete -C $argv[2]",
                                                        script("vesk.fish").string(), line});
    for (std::string& candidate : offered) candidate = candidate.substr(0, candidate.find('\t'));
    return offered;
  };
  EXPECT_EQ(complete_line("vesk st"), (std::vector<std::string>{"status", "stop"}));
  EXPECT_EQ(complete_line("vesk cancel "), (std::vector<std::string>{"api", "web"}));
  EXPECT_EQ(complete_line("vesk send web hi --w"), (std::vector<std::string>{"--wait", "--wait-reply"}));
}

TEST_F(ShellCompletion, PowerShell) {
  const auto pwsh = find_shell({"/usr/bin/pwsh", "/opt/microsoft/powershell/7/pwsh", "/snap/bin/pwsh"});
  if (!pwsh) GTEST_SKIP() << "PowerShell (pwsh) is not installed";
  const auto run = driver("complete.ps1",
                          ". $args[0]\n$line = $args[1]\n"
                          "(TabExpansion2 -inputScript $line -cursorColumn $line.Length).CompletionMatches |"
                          " ForEach-Object { $_.CompletionText }\n");
  const auto complete_line = [&](const std::string& line) {
    return complete(*pwsh, {"-NoProfile", "-NonInteractive", "-File", run.string(), script("vesk.ps1").string(), line});
  };
  EXPECT_EQ(complete_line("vesk st"), (std::vector<std::string>{"status", "stop"}));
  EXPECT_EQ(complete_line("vesk cancel "), (std::vector<std::string>{"api", "web"}));
}

}  // namespace
}  // namespace tandrel::testing
