#include "common/layout/listener_id.h"

#include <algorithm>
#include <array>

#include "common/layout/layout.h"

namespace tandrel {
namespace {

using platform::FileNameRules;

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_upper(x) == ascii_upper(y); });
}

// Windows opens a device for these names whatever extension follows, and
// ignores spaces before the extension.
bool is_windows_device_name(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (base.ends_with(' ')) base.remove_suffix(1);
  static constexpr std::array<std::string_view, 4> kDevices = {"CON", "PRN", "AUX", "NUL"};
  if (std::any_of(kDevices.begin(), kDevices.end(), [&](std::string_view d) { return equal_ignoring_case(base, d); })) {
    return true;
  }
  if (base.size() != 4 || base[3] < '1' || base[3] > '9') return false;
  return equal_ignoring_case(base.substr(0, 3), "COM") || equal_ignoring_case(base.substr(0, 3), "LPT");
}

// The registry and the files SQLite keeps beside it share veskery with the
// perches; a perch of that name would stop the registry from working.
bool is_registry_name(std::string_view name, FileNameRules rules) {
  const std::string registry = kRegistryFileName;
  for (const std::string& taken : {registry, registry + "-wal", registry + "-shm", registry + "-journal"}) {
    if (rules == FileNameRules::windows ? equal_ignoring_case(name, taken) : name == taken) return true;
  }
  return false;
}

// Why name is not one plain entry of veskery, or nullopt.
std::optional<std::string> component_refusal(std::string_view name, FileNameRules rules) {
  if (name.empty()) return "it is empty";
  if (name == "." || name == "..") return "it names a directory other than its own";
  if (name.find('/') != std::string_view::npos) return "it contains \"/\"";
  if (name.find('\0') != std::string_view::npos) return "it contains a NUL byte";
  if (is_registry_name(name, rules)) return "it names the registry's file";
  if (rules == FileNameRules::windows) {
    if (name.find('\\') != std::string_view::npos) return "it contains \"\\\"";
    if (name.find(':') != std::string_view::npos) return "it contains \":\"";
    // Characters Win32 refuses in any file name: wildcards, redirection and
    // quoting marks, and the control characters.
    for (const char c : name) {
      if (std::string_view("<>\"|?*").find(c) != std::string_view::npos) {
        return "it contains \"" + std::string(1, c) + "\", which Windows refuses in a file name";
      }
      if (c > 0 && c < 0x20) return "it contains a control character, which Windows refuses in a file name";
    }
    if (name.ends_with('.') || name.ends_with(' ')) return "it ends with a dot or a space, which Windows drops";
    if (is_windows_device_name(name)) return "it is a Windows device name";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> listener_id_refusal(std::string_view id, FileNameRules rules) {
  if (auto refusal = component_refusal(id, rules)) return refusal;
  if (const auto parent = derived_parent(id)) {
    if (auto refusal = component_refusal(*parent, rules)) {
      return "its parent \"" + *parent + "\" is refused: " + *refusal;
    }
  }
  return std::nullopt;
}

}  // namespace tandrel
