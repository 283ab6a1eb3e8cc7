/*
 * Turns a command's CLI11 parser into plain data by running the command itself. command_shape
 * points the thread-local asking at its own optional and calls the command with no arguments;
 * record_shape_if_asked sees the pointer, converts each option through shape_of and stores the
 * result there. The shape therefore comes back through the pointer, while the command's status is
 * ignored.
 */
#include "vesk/commands/command_shape.h"

#include "vesk/commands/command_line.h"

#include <CLI/CLI.hpp>

#include "vesk/listener/exit_status.h"

namespace tandrel {
namespace {

// Set while command_shape runs a command on this thread.
thread_local std::optional<CommandShape>* asking = nullptr;

// "TEXT:ID:{auto,always,never}" into its parts.
std::vector<std::string> type_parts(const std::string& type_name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  int depth = 0;
  // The loop runs one step past the last character so that the final part, which no colon follows,
  // is pushed too. Colons inside braces do not split.
  for (std::size_t i = 0; i <= type_name.size(); ++i) {
    if (i < type_name.size() && type_name[i] == '{') ++depth;
    if (i < type_name.size() && type_name[i] == '}') --depth;
    if (i == type_name.size() || (type_name[i] == ':' && depth == 0)) {
      parts.push_back(type_name.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::vector<std::string> choices_in(const std::string& set) {
  std::vector<std::string> choices;
  // Drops the two braces; the caller has checked that both are there, so size() - 2 cannot wrap.
  // "{auto,never}" gives "auto" and "never", and empty pieces are skipped.
  std::string inner = set.substr(1, set.size() - 2);
  std::size_t start = 0;
  while (start <= inner.size()) {
    const std::size_t comma = inner.find(',', start);
    const std::size_t end = comma == std::string::npos ? inner.size() : comma;
    if (end > start) choices.push_back(inner.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return choices;
}

ArgumentShape shape_of(const CLI::Option& option) {
  ArgumentShape shape;
  shape.description = option.get_description();
  shape.required = option.get_required();
  if (option.nonpositional()) {
    for (const std::string& name : option.get_lnames()) shape.names.push_back("--" + name);
    for (const std::string& name : option.get_snames()) shape.names.push_back("-" + name);
  } else {
    shape.positional = option.get_name();
    shape.most = option.get_items_expected_max();
  }
  // A flag has type size 0 and keeps an empty value_name, which is how completion tells it from an
  // option that takes a value.
  if (option.get_type_size() != 0) {
    const std::vector<std::string> parts = type_parts(option.get_type_name());
    shape.value_name = parts.empty() ? std::string("TEXT") : parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (parts[i] == "ID") shape.listener_id = true;
      if (parts[i].size() >= 2 && parts[i].front() == '{' && parts[i].back() == '}') {
        shape.choices = choices_in(parts[i]);
      }
      // A named value ("DURATION", "N") says more than the type.
      if (parts[i] != "ID" && !parts[i].starts_with('{')) shape.value_name = parts[i];
    }
  }
  return shape;
}

}  // namespace

std::optional<int> record_shape_if_asked(const CLI::App& app, const std::string& name) {
  if (asking == nullptr) return std::nullopt;
  CommandShape shape;
  shape.name = name.starts_with("vesk ") ? name.substr(5) : name;
  shape.description = app.get_description();
  shape.usage = name + " [OPTIONS]";
  for (const CLI::Option* option : app.get_options()) {
    ArgumentShape argument = shape_of(*option);
    if (argument.positional.empty()) {
      shape.options.push_back(std::move(argument));
    } else {
      // Must read argument before the next statement moves it away.
      shape.usage += argument.required ? " " + argument.positional : " [" + argument.positional + "]";
      shape.positionals.push_back(std::move(argument));
    }
  }
  if (const auto usage = given_usage(app)) shape.usage = *usage;
  *asking = std::move(shape);
  return kExitOk;
}

std::optional<CommandShape> command_shape(const Command& command) {
  std::optional<CommandShape> shape;
  asking = &shape;
  try {
    command.run({});
  } catch (...) {
    // asking must not outlive shape, a local: left set, the next command on this thread would
    // write through a dangling pointer and return without doing its work.
    asking = nullptr;
    throw;
  }
  asking = nullptr;
  return shape;
}

}  // namespace tandrel
