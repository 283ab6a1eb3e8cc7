/*
 * Lets Errc values travel as std::error_code: make_error_code pairs the number with the shared
 * category, whose message() turns it back into text.
 */
#include "platform/error.h"

namespace tandrel::platform {
namespace {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tandrel"; }
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::peer_closed_early: return "failed to fill whole buffer";
      case Errc::short_write: return "failed to write whole buffer";
      case Errc::not_found: return "not found";
      case Errc::refused: return "refused";
      case Errc::malformed: return "malformed input";
      case Errc::too_large: return "input too large";
      case Errc::not_regular_file: return "not a regular file";
    }
    // Reached for a number that matches no case, since an error_code can carry any int.
    return "unknown error";
  }
};

}  // namespace

const std::error_category& error_category() {
  // Categories compare by address, so every code must refer to this one instance.
  static const Category category;
  return category;
}

std::error_code make_error_code(Errc code) { return {static_cast<int>(code), error_category()}; }

}  // namespace tandrel::platform
