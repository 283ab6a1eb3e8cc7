// Perches: the directory of one listener, derived from its id. Worker ids
// (NAME-wDIGITS) and psyche ids (NAME-psyche) live inside the perch of the
// listener they belong to, under "nested".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

enum class IdSuffixKind { working, psyche, plain };

// Classifies an id by its ending (bytes, case-sensitive).
IdSuffixKind id_suffix_kind(std::string_view id);

// The parent that a worker or psyche id implies ("alpha" for "alpha-w3" and
// "alpha-psyche"); nullopt for a plain id.
std::optional<std::string> derived_parent(std::string_view id);

// The perch of an id. For a plain id a given parent is ignored. Ensures the
// veskery directory; creates nothing below it.
std::filesystem::path perch_path(const std::string& id, const std::optional<std::string>& parent_id = std::nullopt);

// The same rule below a given veskery directory; creates nothing.
std::filesystem::path perch_path_in(const std::filesystem::path& veskery, const std::string& id,
                                    const std::optional<std::string>& parent_id = std::nullopt);

// Path as text for records and events: invalid UTF-8 replaced by U+FFFD, "\"
// turned into "/", and a leading "//?/" removed.
std::string display_path(const std::filesystem::path& path);

}  // namespace tandrel
