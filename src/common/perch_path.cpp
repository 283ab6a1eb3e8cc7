/*
 * Maps a listener id to its directory by the id's ending alone. id_suffix_kind classifies the id,
 * derived_parent cuts the ending off, and both path functions use the presence of that parent to
 * choose between a top-level and a nested perch.
 */
#include "common/perch_path.h"

#include <algorithm>

#include "common/home.h"
#include "common/layout.h"
#include "common/utf8.h"

namespace tandrel {
namespace {

constexpr std::string_view kWorkerMark = "-w";
constexpr std::string_view kPsycheSuffix = "-psyche";

bool all_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> derived_parent(std::string_view id) {
  switch (id_suffix_kind(id)) {
    case IdSuffixKind::working:
      // The last mark is the one that was classified, so "a-w1-w2" gives "a-w1", one level up.
      return std::string(id.substr(0, id.rfind(kWorkerMark)));
    case IdSuffixKind::psyche:
      return std::string(id.substr(0, id.size() - kPsycheSuffix.size()));
    case IdSuffixKind::plain:
      break;
  }
  return std::nullopt;
}

IdSuffixKind id_suffix_kind(std::string_view id) {
  const auto mark = id.rfind(kWorkerMark);
  // At least one digit must follow the mark and something must precede it: "alpha-w" and "-w3" are
  // both plain.
  if (mark != std::string_view::npos && mark != 0 && all_ascii_digits(id.substr(mark + kWorkerMark.size()))) {
    return IdSuffixKind::working;
  }
  if (id.size() > kPsycheSuffix.size() && id.ends_with(kPsycheSuffix)) return IdSuffixKind::psyche;
  return IdSuffixKind::plain;
}

std::filesystem::path perch_path(const std::string& id, const std::optional<std::string>& parent_id) {
  const std::optional<std::string> implied = derived_parent(id);
  if (!implied) return top_perch_in(veskery_dir(), id);
  // A given parent replaces the implied one but never decides whether the perch is nested.
  return nested_perch_dir(parent_id ? *parent_id : *implied, id);
}

std::filesystem::path perch_path_in(const std::filesystem::path& veskery, const std::string& id,
                                    const std::optional<std::string>& parent_id) {
  const std::optional<std::string> implied = derived_parent(id);
  if (!implied) return top_perch_in(veskery, id);
  return nested_perch_in(veskery, parent_id ? *parent_id : *implied, id);
}

std::string display_path(const std::filesystem::path& path) {
  std::string text = path_text(path);
  // Slashes are turned first so that the prefix test below also matches "\\?\C:\a", giving "C:/a".
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.starts_with("//?/")) text.erase(0, 4);
  return text;
}

}  // namespace tandrel
