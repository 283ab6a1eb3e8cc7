#include "vesk/commands/command_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>

#include "common/base/one_line.h"
#include "common/base/output.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/layout/listener_id.h"
#include "common/records/assistant_session.h"
#include "common/records/session_claims.h"
#include "common/wire/frame_decoder.h"
#include "platform/file_name_rules.h"
#include "platform/standard_input.h"
#include "vesk/commands/command_shape.h"
#include "vesk/alarms/duration.h"
#include "vesk/listener/exit_status.h"

namespace tandrel {
namespace {

bool is_number(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first argument before "--" that looks like an option the command does
// not have; its own options' values are skipped.
std::optional<std::string> first_unknown_option(const CLI::App& app, const std::vector<std::string>& arguments) {
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string& argument = arguments[index];
    if (argument == "--") return std::nullopt;
    // "-" alone is a value (standard input), and a negative number an epoch.
    if (argument.size() < 2 || argument[0] != '-' || is_number(argument)) continue;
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

}  // namespace

const CLI::Validator kListenerIdCheck(
    [](std::string& id) -> std::string { return listener_id_fault(id).value_or(std::string()); }, "ID");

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

CommandParser::CommandParser(std::string_view command, std::string_view description)
    : app(std::string(description), fmt::format("vesk {}", command)), name(fmt::format("vesk {}", command)) {}

std::optional<int> parse_command(CommandParser& parser, const std::vector<std::string>& arguments,
                                 DashText dash_text) {
  if (const auto recorded = record_shape_if_asked(parser.app, parser.name)) return recorded;
  if (dash_text == DashText::after_separator) {
    // Help asked for plainly is still help.
    const bool plain_help = !arguments.empty() && (arguments[0] == "-h" || arguments[0] == "--help");
    if (const auto unknown = first_unknown_option(parser.app, arguments); unknown && !plain_help) {
      return usage_fault(parser, fmt::format("unknown option \"{}\"; a text that starts with a dash goes after --, "
                                             "as in: {} ... -- \"{}\"",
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
  const auto home = existing_home();
  document["home"] = home ? Json(display_path(home->dir)) : Json(nullptr);
  document["now"] = now;
  document["id"] = id;
  document[std::string(key)] = std::move(items);
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string listing_field(std::string_view text) { return one_line(text, OneLine::listing); }

}  // namespace tandrel
