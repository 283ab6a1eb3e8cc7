// What every vesk command shares: its argument parser named "vesk <command>",
// the checks of ids, counts and durations, and the one parse step that turns
// help and bad arguments into the status to end with.
#pragma once

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel {

// Refuses a text that cannot name a listener (listener_id.h).
extern const CLI::Validator kListenerIdCheck;
// Marks a value as a listener's id for completions and the manual page, and
// checks nothing: for a positional that the command checks itself, because
// it is not always an id (vesk send --all takes its message there).
extern const CLI::Validator kListenerIdHint;
// A count in plain decimal digits that fits 64 bits, handed on without
// leading zeros (which the parser would otherwise read as octal).
extern const CLI::Validator kDecimalCountCheck;
// A duration in the grammar of duration.h.
extern const CLI::Validator kDurationCheck;

// How a command colours what it writes when --color is not given: a
// listener's console lines as they always were, everything else only on a
// terminal (colour_choice.h).
enum class ColourDefault { console_lines, terminal };

// The parser of one command; its usage line reads "vesk <name>". Every
// command takes --color; parse_command applies the choice.
struct CommandParser {
  CommandParser(std::string_view name, std::string_view description,
                ColourDefault colour_default = ColourDefault::terminal);
  CLI::App app;
  std::string name;  // "vesk <command>"
  std::optional<std::string> colour;  // --color's value
  ColourDefault colour_default;
  // The usage line, when the parser's own would not say it plainly (one
  // positional that takes several words in turn): "vesk alarm [OPTIONS]
  // [<id>] <when> <message>".
  std::string usage;
};

// The usage line of a command whose parser was given one (CommandParser's
// usage); nullopt for the parser's own.
std::optional<std::string> given_usage(const CLI::App& app);

// Whether arguments that start with a dash may be free text (a message) once
// they follow "--".
enum class DashText { none, after_separator };

// Parses the arguments that follow the command's name. nullopt: go on; else
// the status to end with, after printing the help (0) or the fault with a
// hint (kExitUsage). With DashText::after_separator, an argument that looks
// like an option the command does not have is refused with the hint to put
// it after "--", so that text such as "-h is for help" is never taken for an
// option.
std::optional<int> parse_command(CommandParser& parser, const std::vector<std::string>& arguments,
                                 DashText dash_text = DashText::none);

// Writes "vesk <command>: <fault>" and the hint to --help on standard error,
// and returns kExitUsage.
int usage_fault(const CommandParser& parser, std::string_view fault);

// Why the id cannot name a listener, as the parser says it; nullopt when it
// can.
std::optional<std::string> listener_id_fault(const std::string& id);

// The listener id of the assistant session this command runs in, when the
// session has claimed one; nullopt outside a session.
std::optional<std::string> own_session_listener();

// A message given as "-" is read from standard input, to its end: a body
// too long for a command line (or for the shell) comes through a pipe. The
// error: it is larger than the largest message a listener takes.
std::expected<std::string, std::string> message_text(const std::string& argument);

// The JSON document of a listing: {"home", "now", "id", <key>: items}, with
// times as epoch seconds, as status --json writes them.
std::string listing_json(const std::string& id, std::int64_t now, std::string_view key, nlohmann::ordered_json items);

// "home" and "home_exists" of a --json document, for the home the
// environment chooses (add_home_members).
void add_home_json(nlohmann::ordered_json& document);

// One line per item: line feeds and tabs in free text are shown escaped.
std::string listing_field(std::string_view text);

}  // namespace tandrel
