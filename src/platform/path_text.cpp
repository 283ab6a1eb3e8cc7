#include "platform/path_text.h"

#include "platform/utf8.h"

namespace tandrel::platform {
namespace {

// Windows paths hold wchar_t (UTF-16), POSIX paths hold char (bytes); the
// overload for the other kind is never called.
[[maybe_unused]] std::string text_of_native(const std::wstring& units) {
  return from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(units.data()), units.size()));
}
[[maybe_unused]] std::string text_of_native(const std::string& bytes) { return bytes; }

template <class Native>
Native native_of_text(std::string_view text) {
  if constexpr (sizeof(typename Native::value_type) == sizeof(char16_t)) {
    const std::u16string units = to_utf16(text);
    return Native(units.begin(), units.end());
  } else {
    return Native(text);
  }
}

}  // namespace

std::string path_to_utf8(const std::filesystem::path& path) { return text_of_native(path.native()); }

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(native_of_text<std::filesystem::path::string_type>(text));
}

}  // namespace tandrel::platform
