// Where the assistant's plugin manifest says the listener executable of the
// tandrel@fenlow plugin is installed, and whether that is a different file
// from the one running (the poll loop hands over to it when it is). Also the
// working-perch notice marker that event rendering looks for.
//
// The manifest is USERPROFILE (or, when that is unset or not UTF-8, HOME)
// /.claude/plugins/installed_plugins.json; only the first install record's
// installPath counts. Nothing is cached here: every call reads the environment
// and the manifest again, so an update is seen on the next call (the poll
// loop's CachedInstallLookup re-reads only when the manifest's metadata
// changed). Every failure ends in an absent result; nothing is reported.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

// The manifest's path, from the environment as it is now.
std::optional<std::filesystem::path> manifest_path();

// The user's profile directory as the environment names it now (USERPROFILE,
// else HOME), as text; and the manifest's path inside such a directory.
// Together they are manifest_path().
std::optional<std::string> profile_dir_text();
std::filesystem::path manifest_path_in(const std::string& profile_dir);

// That installPath read from the manifest file (absent when it cannot be
// read, is not UTF-8 or does not parse).
std::optional<std::string> install_path_in_manifest(const std::filesystem::path& manifest);

// Where the listener executable of install_path is.
std::filesystem::path installed_exe_path(const std::string& install_path);

// The listener executable inside install_path, when its metadata can be read.
std::optional<std::filesystem::path> installed_exe_in(const std::string& install_path);

// The listener executable inside the first install record's installPath, when
// its metadata can be read.
std::optional<std::filesystem::path> find_installed_vesk_exe();

// The installed executable, present only when it is not the running
// executable (absent too when the running executable's path is unknown).
std::optional<std::filesystem::path> installed_vesk_exe_if_other();

// Whether two paths name the same file: equal component by component (extra
// separators and "." components aside, letter case counting), or else equal
// once both are resolved to canonical form with links followed. A path that
// cannot be resolved is never the same as another one that differs from it.
bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b);

inline constexpr std::string_view kWorkingPerchNoticeMarker = "[WORKING_PERCH_NOTICE]";

// Whether the text contains kWorkingPerchNoticeMarker (exact bytes).
bool has_working_perch_notice(std::string_view text);

}  // namespace tandrel
