/*
 * Finds the installed vesk executable by following a chain from the environment to the profile
 * directory, the manifest, the install path and at last a file whose metadata can be read. Each
 * link hands an optional to the next, and the first absent one ends the chain.
 * find_installed_vesk_exe runs the whole chain, and installed_vesk_exe_if_other compares its
 * result with the running executable. The search for the notice marker is separate from this.
 */
#include "common/records/plugin_lookup.h"
#include "platform/path_text.h"

#include <string>
#include <vector>

#include "common/base/env_text.h"
#include "common/base/file_meta.h"
#include "common/base/json_text.h"
#include "common/base/utf8.h"
#include "platform/executable_name.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tandrel {
namespace {

// Looked up as a key under "plugins" in the manifest; the match is exact, letter case included.
constexpr std::string_view kPluginId = "tandrel@fenlow";

// installPath of the plugin's first install record.
std::optional<std::string> first_install_path(const std::string& manifest_text) {
  const std::optional<JsonValue> parsed = parse_json(manifest_text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const JsonValue& manifest = *parsed;
  const auto plugins = manifest.find("plugins");
  if (plugins == manifest.end() || !plugins->is_object()) return std::nullopt;
  const auto records = plugins->find(kPluginId);
  // front() needs a non-empty array, so an empty one counts as not installed. If the first record
  // turns out unusable, the later ones are not tried.
  if (records == plugins->end() || !records->is_array() || records->empty()) return std::nullopt;
  const JsonValue& first = records->front();
  if (!first.is_object()) return std::nullopt;
  const auto install_path = first.find("installPath");
  if (install_path == first.end() || !install_path->is_string()) return std::nullopt;
  return install_path->get<std::string>();
}

// The path's components without empty ones (from repeated or trailing
// separators) and without ".", which name nothing.
std::vector<std::filesystem::path> significant_components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> components;
  for (const std::filesystem::path& component : path) {
    // "/opt//vesk/./bin/" and "/opt/vesk/bin" thus give the same list. A ".." is kept, because
    // with links in the path, dropping it together with the name before it could lead to another
    // directory.
    if (component.empty() || component == ".") continue;
    components.push_back(component);
  }
  return components;
}

}  // namespace

std::optional<std::string> profile_dir_text() {
  if (std::optional<std::string> profile = env_text("USERPROFILE")) return profile;
  return env_text("HOME");
}

std::filesystem::path manifest_path_in(const std::string& profile_dir) {
  return platform::path_from_utf8(profile_dir) / ".claude" / "plugins" / "installed_plugins.json";
}

std::optional<std::filesystem::path> manifest_path() {
  const std::optional<std::string> profile = profile_dir_text();
  if (!profile) return std::nullopt;
  return manifest_path_in(*profile);
}

std::optional<std::string> install_path_in_manifest(const std::filesystem::path& manifest) {
  platform::Result<std::string> manifest_text = platform::read_file(manifest);
  if (!manifest_text || !is_valid_utf8(*manifest_text)) return std::nullopt;
  return first_install_path(*manifest_text);
}

std::filesystem::path installed_exe_path(const std::string& install_path) {
  return platform::path_from_utf8(install_path) / platform::executable_file_name("vesk");
}

std::optional<std::filesystem::path> installed_exe_in(const std::string& install_path) {
  std::filesystem::path executable = installed_exe_path(install_path);
  if (!metadata_readable(executable)) return std::nullopt;
  return executable;
}

std::optional<std::filesystem::path> find_installed_vesk_exe() {
  const std::optional<std::filesystem::path> manifest = manifest_path();
  if (!manifest) return std::nullopt;
  const std::optional<std::string> install_path = install_path_in_manifest(*manifest);
  if (!install_path) return std::nullopt;
  return installed_exe_in(*install_path);
}

std::optional<std::filesystem::path> installed_vesk_exe_if_other() {
  std::optional<std::filesystem::path> installed = find_installed_vesk_exe();
  if (!installed) return std::nullopt;
  const platform::Result<std::filesystem::path> running = platform::current_executable_path();
  // When the running path is unknown, the two cannot be told apart, so no other executable is
  // reported.
  if (!running || same_file_path(*installed, *running)) return std::nullopt;
  return installed;
}

bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  // The comparison of the text comes first because it needs no file access and also holds for
  // paths that do not exist, which canonical() reports as errors.
  if (significant_components(a) == significant_components(b)) return true;
  std::error_code error;
  const std::filesystem::path canonical_a = std::filesystem::canonical(a, error);
  if (error) return false;
  const std::filesystem::path canonical_b = std::filesystem::canonical(b, error);
  if (error) return false;
  // Reached only when both paths exist and resolve, so a link and its target compare equal here.
  return significant_components(canonical_a) == significant_components(canonical_b);
}

bool has_working_perch_notice(std::string_view text) {
  return text.find(kWorkingPerchNoticeMarker) != std::string_view::npos;
}

}  // namespace tandrel
