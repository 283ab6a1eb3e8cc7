#include "vesk/output/colour_choice.h"

namespace tandrel {

bool colour_wanted(const std::optional<std::string>& choice, const std::optional<std::string>& no_color,
                   bool standard_error_is_terminal) {
  if (choice == "always") return true;
  if (choice == "never") return false;
  if (choice == "auto") return standard_error_is_terminal;
  return !no_color || no_color->empty();
}

}  // namespace tandrel
