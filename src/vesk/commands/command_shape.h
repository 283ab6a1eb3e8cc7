// What a command's parser defines (its options and positionals), taken from
// the command itself: the command runs with its parse step set to record its
// parser and return at once, before anything else is done. Completions and
// the manual page are made from these shapes, so they cannot drift from what
// the commands accept.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vesk/commands/command_table.h"

namespace CLI {
class App;
}

namespace tandrel {

struct ArgumentShape {
  std::vector<std::string> names;  // "--wait", "-h"; empty for a positional
  std::string positional;          // the positional's name
  std::string description;
  std::string value_name;  // "TEXT", "DURATION", ...; empty for a flag
  bool required = false;
  bool listener_id = false;            // the value names a listener
  std::vector<std::string> choices;    // the only values accepted, when listed
  int most = 1;                        // values a positional takes, at most
};

struct CommandShape {
  std::string name;         // "send"
  std::string description;  // the parser's description
  std::string usage;        // "vesk send [OPTIONS] recipient body"
  std::vector<ArgumentShape> options;
  std::vector<ArgumentShape> positionals;
};

// The shape of a command; nullopt for one that records no parser.
std::optional<CommandShape> command_shape(const Command& command);

// Called by a command's parse step: while command_shape is asking, records
// the parser and returns the status to end the command with at once.
std::optional<int> record_shape_if_asked(const CLI::App& app, const std::string& name);

}  // namespace tandrel
