/*
 * Works out what can stand at the cursor by replaying the words before it against the command's
 * recorded shape. completion_candidates first settles the command name, then a value joined to its
 * option by "=", then walks the earlier words to learn whether an option value, an option name or
 * a positional is due. Each candidate passes through Offer, which keeps those that begin with the
 * current word. The listener ids are passed in by the caller; known_listener_ids gathers such a
 * list from the directories and pulse files of the home.
 */
#include "vesk/commands/completion.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/layout/listener_id.h"
#include "platform/file_name_rules.h"
#include "platform/path_text.h"
#include "vesk/commands/command_shape.h"
#include "vesk/commands/command_table.h"
#include "vesk/commands/completion_scripts.h"

namespace tandrel {
namespace {

bool takes_value(const ArgumentShape& option) { return !option.value_name.empty(); }

// The pointer leads into shape.options, so it is good only while shape lives unchanged.
const ArgumentShape* option_named(const CommandShape& shape, std::string_view name) {
  for (const ArgumentShape& option : shape.options) {
    if (std::ranges::find(option.names, name) != option.names.end()) return &option;
  }
  return nullptr;
}

// current is a view: the string behind it must outlive the Offer and stay unchanged, so
// completion_candidates clears its current before building one.
struct Offer {
  std::string_view current;
  std::vector<std::string> found;

  void operator()(const std::string& candidate) {
    if (candidate.starts_with(current)) found.push_back(candidate);
  }
  // The values an argument takes, each after prefix ("--color=", or none).
  void values(const ArgumentShape& argument, const std::string& prefix, const std::vector<std::string>& ids) {
    for (const std::string& choice : argument.choices) (*this)(prefix + choice);
    if (argument.listener_id) {
      for (const std::string& id : ids) (*this)(prefix + id);
    }
  }
};

// Uses the error_code forms so that a missing or unreadable directory does not throw: it yields no
// entries, and a failure midway ends the walk with what was found so far.
template <typename Each>
void for_each_directory_entry(const std::filesystem::path& dir, Each each) {
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) each(*entries);
}

}  // namespace

std::vector<std::string> completion_candidates(const std::vector<std::string>& before, std::string current,
                                               const std::vector<std::string>& ids) {
  std::vector<std::string> words = before;
  // With the cursor right after "--color=", bash hands over "=" as the current word. Moving it to
  // the words before leaves an empty current, so the value branch below offers every choice.
  if (current == "=") {
    words.push_back("=");
    current.clear();
  }
  Offer offer{current, {}};
  if (words.empty() || (words.size() == 1 && words[0] == "help")) {
    for (const Command& command : command_table()) offer(std::string(command.name));
    if (words.empty()) {
      offer("help");
      if (current.starts_with('-')) {
        offer("--help");
        offer("--version");
      }
    }
    return offer.found;
  }
  const auto command = std::ranges::find(command_table(), words[0], &Command::name);
  // The hidden commands are not in command_table(), so nothing is offered after them.
  if (command == command_table().end()) return {};
  const std::optional<CommandShape> shape = command_shape(*command);
  if (!shape) return {};

  // "--option=value" as one word, and as bash splits it: "--option" "=" value.
  if (const auto equals = current.find('='); current.starts_with("--") && equals != std::string::npos) {
    // "--color=al" gives the name "--color" and the prefix "--color=", so the choice "always" is
    // offered as "--color=always", matching the whole word being completed.
    const std::string name = current.substr(0, equals);
    if (const ArgumentShape* option = option_named(*shape, name); option && takes_value(*option)) {
      offer.values(*option, name + "=", ids);
    }
    return offer.found;
  }
  // Three words are the least that can hold a command, an option and "=", which keeps the index of
  // the option within range and off the command.
  if (words.size() >= 3 && words.back() == "=") {
    if (const ArgumentShape* option = option_named(*shape, words[words.size() - 2]); option && takes_value(*option)) {
      offer.values(*option, "", ids);
    }
    return offer.found;
  }

  // The words after the command: option values skipped, positionals counted.
  bool after_separator = false;
  std::size_t positional_values = 0;
  const ArgumentShape* awaiting_value = nullptr;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Tested first, so that an option's value is skipped even when it starts with a dash or is
    // "--". After "send --color never web", "never" is the value and only "web" counts as a
    // positional.
    if (awaiting_value != nullptr) {
      awaiting_value = nullptr;
    } else if (!after_separator && word == "--") {
      // From here on each word counts as a positional, dashes or not. A lone "-" counts as one
      // even before the separator, because the option test wants more than one character.
      after_separator = true;
    } else if (!after_separator && word.size() > 1 && word[0] == '-') {
      const ArgumentShape* option = option_named(*shape, word);
      if (option != nullptr && takes_value(*option)) awaiting_value = option;
    } else {
      ++positional_values;
    }
  }
  if (awaiting_value != nullptr) {
    offer.values(*awaiting_value, "", ids);
    return offer.found;
  }
  if (!after_separator && current.starts_with('-')) {
    for (const ArgumentShape& option : shape->options) {
      for (const std::string& name : option.names) offer(name);
    }
    return offer.found;
  }
  // seen is the running total of values that the positionals so far can hold. With limits of 1 and
  // 3 the totals are 1 and 4, so after two values the second positional is due. Once all are full,
  // nothing is offered.
  std::size_t seen = 0;
  for (const ArgumentShape& positional : shape->positionals) {
    seen += static_cast<std::size_t>(std::max(positional.most, 1));
    if (positional_values < seen) {
      offer.values(positional, "", ids);
      break;
    }
  }
  return offer.found;
}

std::vector<std::string> known_listener_ids() {
  std::optional<Home> home;
  try {
    home = existing_home();
  } catch (...) {
    // A home that is not private is read by no command; it offers nothing.
  }
  if (!home) return {};
  // The set sorts the ids and drops repeats, as when a listener has both a perch and a pulse file.
  std::set<std::string> ids;
  const auto add = [&ids](const std::string& id) {
    // Stray names that could not be listener ids here are left out.
    if (!listener_id_refusal(id, platform::native_file_name_rules())) ids.insert(id);
  };
  for_each_directory_entry(home->veskery(), [&](const std::filesystem::directory_entry& entry) {
    std::error_code error;
    if (!entry.is_directory(error)) return;
    add(platform::path_to_utf8(entry.path().filename()));
    // Looks one level down for nested listeners, no deeper.
    for_each_directory_entry(nested_dir_of(entry.path()), [&](const std::filesystem::directory_entry& nested) {
      std::error_code nested_error;
      if (nested.is_directory(nested_error)) add(platform::path_to_utf8(nested.path().filename()));
    });
  });
  for_each_directory_entry(home->pulses(), [&](const std::filesystem::directory_entry& entry) {
    const std::string name = platform::path_to_utf8(entry.path().filename());
    if (name.ends_with(kPulseFileSuffix)) add(name.substr(0, name.size() - kPulseFileSuffix.size()));
  });
  return {ids.begin(), ids.end()};
}

// Shell names match exactly, in lower case; any other text gives nullopt.
std::optional<std::string_view> completion_script(std::string_view shell) {
  if (shell == "bash") return kBashCompletionScript;
  if (shell == "zsh") return kZshCompletionScript;
  if (shell == "fish") return kFishCompletionScript;
  if (shell == "powershell") return kPowerShellCompletionScript;
  return std::nullopt;
}

}  // namespace tandrel
