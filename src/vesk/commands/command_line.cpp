#include "vesk/commands/command_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>

#include "common/base/closest_match.h"
#include "common/base/one_line.h"
#include "common/base/output.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/layout/listener_id.h"
#include "common/records/assistant_session.h"
#include "common/records/session_claims.h"
#include "common/wire/frame_decoder.h"
#include "platform/file_name_rules.h"
#include "platform/env.h"
#include "platform/standard_input.h"
#include "platform/terminal.h"
#include "vesk/commands/command_shape.h"
#include "vesk/output/colour_choice.h"
#include "vesk/output/console_lines.h"
#include "vesk/home/status_view.h"
#include "vesk/alarms/duration.h"
#include "vesk/listener/exit_status.h"

namespace tandrel {
namespace {

// The first argument before "--" that looks like an option the command does
// not have; its own options' values are skipped.
std::optional<std::string> first_unknown_option(const CLI::App& app, const std::vector<std::string>& arguments) {
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    if (argument == "--") return std::nullopt;
    // "-" alone is a value (standard input). Anything else that starts with a
    // dash is an option, a negative number too: one rule for every text.
    if (argument.size() < 2 || argument[0] != '-') continue;
    const bool long_form = argument.starts_with("--");
    const std::string name = long_form ? argument.substr(0, argument.find('=')) : argument;
    const CLI::Option* known = nullptr;
    for (const CLI::Option* option : app.get_options()) {
      if (option->check_name(name)) known = option;
    }
    if (known == nullptr) return argument;
    const bool value_inline = long_form && argument.find('=') != std::string::npos;
    if (known->get_type_size() != 0 && !value_inline) ++index;
  }
  return std::nullopt;
}

// The long options of the command nearest to an unknown long one
// ("--form": "--from"); none for a short one, whose letters are too few to
// tell a typo from another option.
std::vector<std::string> near_options(const CLI::App& app, const std::string& argument) {
  if (!argument.starts_with("--")) return {};
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  return closest_matches(argument.substr(0, argument.find('=')), names);
}

// Help with a usage line of the command's own.
class UsageFormatter final : public CLI::Formatter {
 public:
  explicit UsageFormatter(std::string usage) : usage_(std::move(usage)) {}
  std::string make_usage(const CLI::App*, std::string) const override { return "Usage: " + usage_ + "\n"; }
  const std::string& usage() const { return usage_; }

 private:
  std::string usage_;
};

}  // namespace

std::optional<std::string> given_usage(const CLI::App& app) {
  const auto formatter = std::dynamic_pointer_cast<UsageFormatter>(app.get_formatter());
  if (!formatter) return std::nullopt;
  return formatter->usage();
}

const CLI::Validator kListenerIdCheck(
    [](std::string& id) -> std::string { return listener_id_fault(id).value_or(std::string()); }, "ID");

const CLI::Validator kListenerIdHint([](std::string&) -> std::string { return {}; }, "ID");

const CLI::Validator kDecimalCountCheck(
    [](std::string& text) -> std::string {
      std::uint64_t value = 0;
      const char* end = text.data() + text.size();
      const auto [stop, error] = std::from_chars(text.data(), end, value);
      if (text.empty() || error != std::errc() || stop != end) {
        return fmt::format("not a whole number of 0 to 18446744073709551615: \"{}\"", text);
      }
      text = std::to_string(value);
      return {};
    },
    "N");

const CLI::Validator kDurationCheck(
    [](std::string& text) -> std::string {
      const auto duration = parse_duration(text);
      return duration ? std::string() : duration.error().message;
    },
    "DURATION");

CommandParser::CommandParser(std::string_view command, std::string_view description, ColourDefault colour_default)
    : app(std::string(description), fmt::format("vesk {}", command)),
      name(fmt::format("vesk {}", command)),
      colour_default(colour_default) {
  app.add_option("--color", colour,
                 colour_default == ColourDefault::console_lines
                     ? "colour the console lines: auto (only on a terminal), always, never (default: always, unless "
                       "NO_COLOR is set)"
                     : "colour what it writes: auto, always, never (default: auto, only on a terminal and unless "
                       "NO_COLOR is set)")
      ->check(CLI::IsMember({"auto", "always", "never"}));
}

std::optional<int> parse_command(CommandParser& parser, const std::vector<std::string>& arguments,
                                 DashText dash_text) {
  if (!parser.usage.empty()) parser.app.formatter(std::make_shared<UsageFormatter>(parser.usage));
  if (const auto recorded = record_shape_if_asked(parser.app, parser.name)) return recorded;
  // Help asked for plainly is still help.
  const bool plain_help = !arguments.empty() && (arguments[0] == "-h" || arguments[0] == "--help");
  if (const auto unknown = first_unknown_option(parser.app, arguments); unknown && !plain_help) {
    if (const std::vector<std::string> near = near_options(parser.app, *unknown); !near.empty()) {
      std::string names;
      for (const std::string& name : near) names += (names.empty() ? "" : " or ") + name;
      return usage_fault(parser, fmt::format("unknown option \"{}\"; did you mean {}?", *unknown, names));
    }
    if (dash_text == DashText::after_separator) {
      return usage_fault(parser, fmt::format("unknown option \"{}\"; a text that starts with a dash (a negative "
                                             "number too) goes after --, as in: {} ... -- \"{}\"",
                                             *unknown, parser.name, *unknown));
    }
  }
  // The parser takes C strings and reads the program's name first.
  std::vector<std::string> owned;
  owned.reserve(arguments.size() + 1);
  owned.push_back(parser.name);
  owned.insert(owned.end(), arguments.begin(), arguments.end());
  std::vector<const char*> pointers;
  for (const std::string& argument : owned) pointers.push_back(argument.c_str());
  try {
    parser.app.parse(static_cast<int>(pointers.size()), pointers.data());
  } catch (const CLI::CallForHelp&) {
    write_out(parser.app.help());
    return kExitOk;
  } catch (const CLI::CallForAllHelp&) {
    write_out(parser.app.help("", CLI::AppFormatMode::All));
    return kExitOk;
  } catch (const CLI::ParseError& error) {
    return usage_fault(parser, error.what());
  }
  const auto no_color = platform::get_env("NO_COLOR");
  if (parser.colour_default == ColourDefault::console_lines) {
    // Chosen before the listener writes its first line.
    set_console_colour(colour_wanted(parser.colour, no_color, platform::standard_error_is_terminal()));
  } else {
    set_command_colour(command_colour_wanted(parser.colour, no_color, platform::standard_output_is_terminal()));
  }
  return std::nullopt;
}

int usage_fault(const CommandParser& parser, std::string_view fault) {
  write_err(fmt::format("{}: {}\nRun '{} --help' for usage.\n", parser.name, fault, parser.name));
  return kExitUsage;
}

std::optional<std::string> listener_id_fault(const std::string& id) {
  if (const auto refusal = listener_id_refusal(id, platform::native_file_name_rules())) {
    return fmt::format("not a listener id: \"{}\": {}", id, *refusal);
  }
  return std::nullopt;
}

std::optional<std::string> own_session_listener() {
  const std::optional<Claimant> claimant = current_claimant();
  if (!claimant) return std::nullopt;
  return claimed_listener_id(*claimant);
}

std::expected<std::string, std::string> message_text(const std::string& argument) {
  if (argument != "-") return argument;
  // One byte more than a frame holds tells a message too large from one
  // that just fits. The bound only keeps a writer that never closes from
  // holding the command for ever.
  constexpr std::size_t kMostBytes = kMaxFrameBytes + 1;
  constexpr std::chrono::hours kBound{24};
  std::string text = platform::read_standard_input(kBound, kMostBytes);
  if (text.size() >= kMostBytes) {
    return std::unexpected(fmt::format("the message on standard input is larger than {} bytes", kMaxFrameBytes));
  }
  return text;
}

std::string listing_json(const std::string& id, std::int64_t now, std::string_view key, nlohmann::ordered_json items) {
  using Json = nlohmann::ordered_json;
  Json document;
  add_home_json(document);
  document["now"] = now;
  document["id"] = id;
  document[std::string(key)] = std::move(items);
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

void add_home_json(nlohmann::ordered_json& document) {
  if (const auto home = existing_home()) {
    add_home_members(document, home->dir, true);
  } else {
    const auto choice = choose_home(read_home_environment());
    add_home_members(document, choice ? choice->path : std::filesystem::path(), false);
  }
}

std::string listing_field(std::string_view text) { return one_line(text, OneLine::listing); }

}  // namespace tandrel
