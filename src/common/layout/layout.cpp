/*
 * Turns environment values, ids and directories into paths by joining names, without asking the
 * disk whether anything exists. choose_home picks the root that a Home then carries, and most of
 * Home's methods hand it on to the free functions that add the fixed names and the ids. An id's
 * ending decides where its perch lies: id_suffix_kind classifies it, derived_parent cuts out the
 * parent, and Home::perch nests the perch or not by that answer.
 */
#include "common/layout/layout.h"

#include <algorithm>

#include "common/base/utf8.h"
#include "platform/path_text.h"

namespace tandrel {
namespace {

constexpr std::string_view kWorkerMark = "-w";
constexpr std::string_view kPsycheSuffix = "-psyche";

bool all_ascii_digits(std::string_view text) {
  // The test for empty text is needed because all_of is true for an empty range; without it
  // "alpha-w" would count as a worker id.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An empty value counts as unset, so an empty TANDREL_HOME falls through to LOCALAPPDATA instead
// of giving an empty path.
bool usable(const std::optional<std::string>& value) {
  return value && !value->empty() && is_valid_utf8(*value);
}

// Appends to the native text because replace_extension would drop the existing ending:
// "sessions.json" has to become "sessions.json.tmp", not "sessions.tmp". Where native paths are
// wide, each suffix char is widened by itself, so suffixes must be ASCII.
std::filesystem::path with_suffix(const std::filesystem::path& target, std::string_view suffix) {
  std::filesystem::path::string_type name = target.native();
  name.append(suffix.begin(), suffix.end());
  return std::filesystem::path(std::move(name));
}

}  // namespace

std::expected<HomeChoice, std::string> choose_home(const HomeEnvironment& env) {
  if (usable(env.tandrel_home)) return HomeChoice{platform::path_from_utf8(*env.tandrel_home), true};
  if (usable(env.local_app_data)) return HomeChoice{platform::path_from_utf8(*env.local_app_data) / "tandrel", false};
  // Tested without usable, since an empty value is accepted here; it gives the relative path
  // AppData/Local/tandrel, and the two choices below are then not reached.
  if (env.user_profile && is_valid_utf8(*env.user_profile)) {
    return HomeChoice{platform::path_from_utf8(*env.user_profile) / "AppData" / "Local" / "tandrel", false};
  }
  if (usable(env.xdg_data_home)) return HomeChoice{platform::path_from_utf8(*env.xdg_data_home) / "tandrel", false};
  if (usable(env.home)) return HomeChoice{platform::path_from_utf8(*env.home) / ".local" / "share" / "tandrel", false};
  // A USERPROFILE that is set gets this far only when it is not valid UTF-8, so being set is
  // enough to pick the first text.
  return std::unexpected(env.user_profile ? "environment variable was not valid unicode"
                                          : "environment variable not found");
}

IdSuffixKind id_suffix_kind(std::string_view id) {
  // The last mark counts, so "a-w1-w2" is a worker of "a-w1". In "alpha-w3-psyche" the text after
  // the mark is "3-psyche", not all digits, and the id goes on to the psyche test. A mark at
  // position 0 ("-w3") would leave an empty parent, so that id is plain; the size test below does
  // the same for a bare "-psyche".
  const auto mark = id.rfind(kWorkerMark);
  if (mark != std::string_view::npos && mark != 0 && all_ascii_digits(id.substr(mark + kWorkerMark.size()))) {
    return IdSuffixKind::working;
  }
  if (id.size() > kPsycheSuffix.size() && id.ends_with(kPsycheSuffix)) return IdSuffixKind::psyche;
  return IdSuffixKind::plain;
}

std::optional<std::string> derived_parent(std::string_view id) {
  switch (id_suffix_kind(id)) {
    case IdSuffixKind::working:
      // The classification guarantees that the mark exists, so rfind cannot return npos here. For
      // "alpha-w3" it returns 5, which leaves "alpha".
      return std::string(id.substr(0, id.rfind(kWorkerMark)));
    case IdSuffixKind::psyche:
      // "alpha-psyche" has 12 bytes and the suffix 7, so the first 5 remain.
      return std::string(id.substr(0, id.size() - kPsycheSuffix.size()));
    case IdSuffixKind::plain:
      break;
  }
  return std::nullopt;
}

std::filesystem::path Home::veskery() const { return veskery_dir_in(dir); }

std::filesystem::path Home::pulses() const { return pulses_dir_in(dir); }

std::filesystem::path Home::registry() const { return registry_file_in(veskery()); }

std::filesystem::path Home::session_claims() const { return session_claims_file_in(dir); }
std::filesystem::path Home::settings() const { return dir / kSettingsFileName; }

std::filesystem::path Home::history() const { return dir / kHistoryFileName; }

std::filesystem::path Home::bridge_settings() const { return dir / kBridgeSettingsFileName; }

BridgeFiles Home::bridge() const {
  const std::filesystem::path bridge_dir = dir / kBridgeDirName;
  return BridgeFiles{
      .dir = bridge_dir,
      .outbox = bridge_dir / kOutboxFileName,
      .outbox_flag = bridge_dir / kHasOutgoingFlag,
      .state = bridge_dir / kBridgeStateFileName,
      .presence = bridge_dir / kPresenceFileName,
      .lock = bridge_dir / kBridgeLockFileName,
      .log = bridge_dir / kBridgeLogFileName,
  };
}

std::filesystem::path Home::pulse_file(const std::string& id) const { return pulse_file_in(pulses(), id); }

std::filesystem::path Home::listener_dir(const std::string& id) const { return top_perch_in(veskery(), id); }

Perch Home::perch(const std::string& id, const std::optional<std::string>& parent_id) const {
  // The id alone decides whether the perch is nested; parent_id only replaces the implied parent.
  // "alpha-w3" with parent "beta" gives veskery/beta/nested/alpha-w3, while "alpha" with parent
  // "beta" still gives veskery/alpha.
  const std::optional<std::string> implied = derived_parent(id);
  std::filesystem::path perch_dir =
      implied ? nested_perch_in(veskery(), parent_id ? *parent_id : *implied, id) : top_perch_in(veskery(), id);
  // All fields but stop_request lie in perch_dir. For "alpha-w3" the ready file is
  // veskery/alpha/nested/alpha-w3/ready, but the stop request is veskery/alpha-w3/.stop, which can
  // be found from the id without knowing the parent.
  return Perch{
      .dir = perch_dir,
      .ready = ready_file_of(perch_dir),
      .record = info_file_of(perch_dir),
      .status = status_file_of(perch_dir),
      .version = version_file_of(perch_dir),
      .inbox = inbox_dir_of(perch_dir),
      .idle_marker = idle_ready_marker_of(perch_dir),
      .stop_request = stop_request_of(listener_dir(id)),
      .spool = spool_file_of(perch_dir),
      .has_messages = has_messages_flag_of(perch_dir),
      .turn_state = turn_state_of(perch_dir),
      .told = told_state_of(perch_dir),
  };
}

std::string display_path(const std::filesystem::path& path) {
  std::string text = path_text(path);
  // Has to precede the prefix test, which looks for forward slashes: "\\?\C:\x" first becomes
  // "//?/C:/x" and then "C:/x". A backslash inside a POSIX file name is turned too, so the result
  // is for showing, not for opening files.
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.starts_with("//?/")) text.erase(0, 4);
  return text;
}

bool has_msg_extension(const std::string& file_name) {
  const auto dot = file_name.rfind('.');
  // ".msg" has its only dot at 0 and so no extension. A file still being written as "a.msg.tmp"
  // does not match either, because the last dot decides.
  if (dot == std::string::npos || dot == 0) return false;
  return std::string_view(file_name).substr(dot + 1) == kInboxMessageExtension;
}

std::filesystem::path pulses_dir_in(const std::filesystem::path& home) { return home / kPulsesDirName; }

std::filesystem::path veskery_dir_in(const std::filesystem::path& home) { return home / kVeskeryDirName; }

std::filesystem::path registry_file_in(const std::filesystem::path& veskery) { return veskery / kRegistryFileName; }

std::filesystem::path session_claims_file_in(const std::filesystem::path& home) {
  return home / kSessionClaimsFileName;
}

std::filesystem::path top_perch_in(const std::filesystem::path& veskery, const std::string& id) { return veskery / platform::path_from_utf8(id); }

std::filesystem::path nested_perch_in(const std::filesystem::path& veskery, const std::string& parent_id,
                                      const std::string& id) {
  // For parent "alpha" and id "alpha-w3" this is veskery/alpha/nested/alpha-w3.
  return veskery / platform::path_from_utf8(parent_id) / kNestedDirName / platform::path_from_utf8(id);
}

std::filesystem::path pulse_file_in(const std::filesystem::path& pulses, const std::string& id) {
  // The suffix is added to the text of the id before it becomes a path, so an id with a dot keeps
  // all of its name: "a.b" gives "a.b.json".
  std::string name = id;
  name += kPulseFileSuffix;
  return pulses / platform::path_from_utf8(name);
}

std::filesystem::path info_file_of(const std::filesystem::path& perch) { return perch / kInfoFileName; }

std::filesystem::path ready_file_of(const std::filesystem::path& perch) { return perch / kReadyFileName; }

std::filesystem::path status_file_of(const std::filesystem::path& perch) { return perch / kStatusFileName; }
std::filesystem::path version_file_of(const std::filesystem::path& perch) { return perch / kVersionFileName; }

std::filesystem::path poison_file_of(const std::filesystem::path& perch) { return perch / kPoisonFileName; }

std::filesystem::path inbox_dir_of(const std::filesystem::path& perch) { return perch / kInboxDirName; }

std::filesystem::path nested_dir_of(const std::filesystem::path& perch) { return perch / kNestedDirName; }

std::filesystem::path idle_ready_marker_of(const std::filesystem::path& perch) { return perch / kIdleReadyMarker; }

// Home::perch passes the id's top-level directory here, not the perch itself; the two differ for
// worker and psyche ids.
std::filesystem::path stop_request_of(const std::filesystem::path& perch) { return perch / kStopRequestName; }

std::filesystem::path turn_state_of(const std::filesystem::path& perch) { return perch / kTurnStateName; }
std::filesystem::path told_state_of(const std::filesystem::path& perch) { return perch / kToldStateName; }

std::filesystem::path spool_file_of(const std::filesystem::path& dir) { return dir / kSpoolFileName; }

std::filesystem::path has_messages_flag_of(const std::filesystem::path& dir) { return dir / kHasMessagesFlag; }

std::filesystem::path temp_file_for(const std::filesystem::path& target) { return with_suffix(target, kTempSuffix); }

std::filesystem::path lock_file_for(const std::filesystem::path& target) { return with_suffix(target, kLockSuffix); }

// SQLite chooses these names itself, with a hyphen and after the full file name: "spool.db" has
// "spool.db-wal" beside it. Another spelling would miss the real file.
std::filesystem::path log_file_for(const std::filesystem::path& database) { return with_suffix(database, "-wal"); }

std::filesystem::path shared_memory_file_for(const std::filesystem::path& database) {
  return with_suffix(database, "-shm");
}

}  // namespace tandrel
