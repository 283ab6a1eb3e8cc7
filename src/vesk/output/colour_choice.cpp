/*
 * Decides from given values whether to colour, and holds a command's own decision in one
 * process-wide flag that coloured reads at each call.
 */
#include "vesk/output/colour_choice.h"

#include <atomic>

namespace tandrel {

bool colour_wanted(const std::optional<std::string>& choice, const std::optional<std::string>& no_color,
                   bool standard_error_is_terminal) {
  if (choice == "always") return true;
  if (choice == "never") return false;
  if (choice == "auto") return standard_error_is_terminal;
  // Reached with no choice or an unknown one; the terminal plays no part here.
  return !no_color || no_color->empty();
}

bool command_colour_wanted(const std::optional<std::string>& choice, const std::optional<std::string>& no_color,
                           bool terminal) {
  if (choice == "always") return true;
  if (choice == "never") return false;
  // Unlike in colour_wanted, "auto" has no case of its own, so NO_COLOR still turns it off.
  return terminal && (!no_color || no_color->empty());
}

namespace {
std::atomic<bool> command_colour_on{false};
}  // namespace

void set_command_colour(bool on) { command_colour_on.store(on); }
bool command_colour() { return command_colour_on.load(); }

std::string coloured(std::string_view sgr, std::string_view text) {
  if (!command_colour()) return std::string(text);
  return "\x1b[" + std::string(sgr) + "m" + std::string(text) + "\x1b[0m";
}

}  // namespace tandrel
