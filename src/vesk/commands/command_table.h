// The vesk commands by name, and the dispatch from a command line to one of
// them. An unknown command is named with the closest known one.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "vesk/commands/commands.h"

namespace tandrel {

struct Command {
  std::string_view name;
  std::string_view summary;  // one line for the overview
  int (*run)(const Arguments& arguments);
};

std::span<const Command> command_table();

// The known command closest to name (case ignored, at most a few edits
// away), for "did you mean"; nullopt when none is close.
std::optional<std::string_view> closest_command(std::string_view name);

// Runs the command that arguments (the program's name excluded) name:
// "--version", "--help", "help [<command>]" or a command with its arguments.
int run_vesk(const Arguments& arguments);

}  // namespace tandrel
