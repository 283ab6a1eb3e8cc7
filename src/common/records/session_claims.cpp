#include "common/records/session_claims.h"

#include <fmt/format.h>

#include "common/base/clock.h"
#include "common/base/json_text.h"
#include "common/base/utf8.h"
#include "common/layout/atomic_write.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/layout/listener_id.h"
#include "common/records/listener_record.h"
#include "platform/file_name_rules.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace tandrel {
namespace {

constexpr std::string_view kFallbackBase = "session";

// More candidates than sessions ever share one folder name; past it the
// claims file is taken to be wrong rather than full.
constexpr unsigned kMostCandidates = 10'000;

// The largest claims file that is read. Every hook reads the file and must
// end within 50 ms, and parsing costs about 75 ms per MiB; ended claims are
// dropped once they hold nothing (decide_claim), so a table this large
// (some 1,800 claims, every one of a session that runs or ended within a
// day) is no table of ours.
constexpr std::uint64_t kMostClaimsBytes = 256 * 1024;

// Bytes from 0x80 up are parts of multi-byte UTF-8 characters; keeping all of them keeps such
// characters whole.
bool kept_in_id(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c >= 0x80;
}

// Whether the claim belongs to the claimant: made by its client while that
// session goes on, or by its session while no other client that still runs
// holds it.
bool is_own(const SessionClaim& claim, const Claimant& claimant, const ClaimWorld& world) {
  if (claimant.client_pid != 0 && claim.client_pid == claimant.client_pid && !claim.ended_at) return true;
  if (claim.session_id != claimant.session_id) return false;
  return claim_ended(claim, world.process_alive);
}

// Whether an ended session's id is still its own: for a while after its
// end, and while anything waits for it.
bool kept_for_ended_session(const std::string& id, const SessionClaim& claim, const ClaimWorld& world) {
  const std::int64_t kept = std::chrono::seconds(kEndedSessionKept).count();
  if (!claim.ended_at || world.now - *claim.ended_at < kept) return true;
  return world.anything_waits(id);
}

bool is_free(const ClaimTable& table, const std::string& id, const Claimant& claimant, const ClaimWorld& world) {
  const auto claim = table.find(id);
  const bool own = claim != table.end() && is_own(claim->second, claimant, world);
  if (claim != table.end() && !own) {
    if (!claim_ended(claim->second, world.process_alive)) return false;
    if (kept_for_ended_session(id, claim->second, world)) return false;
  }
  const std::optional<std::string> serving = world.live_listener_session(id);
  if (!serving || *serving == claimant.session_id) return true;
  // The listener our own client started before it began a new session.
  return own && *serving == claim->second.session_id;
}

std::optional<std::string> entry_where(const ClaimTable& table, auto&& matches) {
  for (const auto& [id, claim] : table) {
    if (matches(claim)) return id;
  }
  return std::nullopt;
}

ClaimWorld running_system(const std::filesystem::path& home,
                          const std::function<bool(const std::string& id)>& anything_waits) {
  return ClaimWorld{
      .process_alive = [](std::uint32_t pid) { return platform::process_alive(pid); },
      .live_listener_session = [veskery = veskery_dir_in(home)](const std::string& id) -> std::optional<std::string> {
        const auto record = read_listener_record(info_file_of(top_perch_in(veskery, id)));
        if (!record) return std::nullopt;
        const auto pid = record->pid.as_number();
        if (!pid || !platform::process_alive(*pid)) return std::nullopt;
        return record->session_id;
      },
      .anything_waits = anything_waits,
      .now = now_secs(),
  };
}

// A claims file larger than any table of ours, which no reader parses.
bool oversized(const std::filesystem::path& file) {
  const std::optional<platform::FileStamp> stamp = platform::file_stamp(file);
  return stamp && stamp->size > kMostClaimsBytes;
}

ClaimTable read_claims(const std::filesystem::path& file) {
  if (oversized(file)) return {};
  const auto text = platform::read_file(file);
  return text ? parse_claims(*text) : ClaimTable{};
}

// Under the lock, before a writer replaces the file: an oversized one is
// moved aside as "<name>.unreadable-<n>" rather than written over, as
// something that is not ours.
void set_oversized_aside(const std::filesystem::path& file) {
  if (!oversized(file)) return;
  std::filesystem::path aside = file;
  aside += platform::path_from_utf8(fmt::format(".unreadable-{}", unix_nanos_or_zero()));
  std::error_code ignored;
  std::filesystem::rename(file, aside, ignored);
}

}  // namespace

// For "My App (beta)" the loop builds "My-App-beta-": the space before the bracket already gave a
// "-", so the bracket adds none. Trimming then leaves "My-App-beta".
std::string listener_id_base(std::string_view folder_name) {
  std::string id;
  for (const char c : folder_name) {
    if (kept_in_id(static_cast<unsigned char>(c))) {
      id += c;
    } else if (id.empty() || id.back() != '-') {
      id += '-';
    }
  }
  const auto first = id.find_first_not_of("-.");
  if (first == std::string::npos) return std::string(kFallbackBase);
  id = id.substr(first, id.find_last_not_of("-.") - first + 1);
  if (id_suffix_kind(id) != IdSuffixKind::plain) id[id.rfind('-')] = '_';
  if (listener_id_refusal(id, platform::native_file_name_rules())) return std::string(kFallbackBase);
  return id;
}

std::string candidate_listener_id(const std::string& base, unsigned n) {
  return n <= 1 ? base : fmt::format("{}-{}", base, n);
}

bool claim_ended(const SessionClaim& claim, const std::function<bool(std::uint32_t pid)>& process_alive) {
  return claim.ended_at || claim.client_pid == 0 || !process_alive(claim.client_pid);
}

ClaimDecision decide_claim(ClaimTable table, const Claimant& claimant, const ClaimWorld& world) {
  // An end nobody recorded (the client was killed, say) counts from when it
  // is first seen.
  for (auto& [id, claim] : table) {
    if (!claim.ended_at && claim_ended(claim, world.process_alive)) claim.ended_at = world.now;
  }
  const auto in_folder = [&](const SessionClaim& claim) { return claim.project_dir == claimant.project_dir; };
  std::optional<std::string> chosen;
  if (claimant.client_pid != 0) {
    chosen = entry_where(table, [&](const SessionClaim& claim) {
      return claim.client_pid == claimant.client_pid && !claim.ended_at && in_folder(claim);
    });
  }
  if (!chosen) {
    chosen = entry_where(table, [&](const SessionClaim& claim) {
      return claim.session_id == claimant.session_id && in_folder(claim) && is_own(claim, claimant, world);
    });
    if (chosen && !is_free(table, *chosen, claimant, world)) chosen.reset();
  }
  if (!chosen) {
    const std::string& dir = claimant.project_dir;
    const auto slash = dir.find_last_of('/');
    const std::string base = listener_id_base(slash == std::string::npos ? dir : dir.substr(slash + 1));
    for (unsigned n = 1; n <= kMostCandidates && !chosen; ++n) {
      std::string candidate = candidate_listener_id(base, n);
      if (is_free(table, candidate, claimant, world)) chosen = std::move(candidate);
    }
    if (!chosen) chosen = candidate_listener_id(base, kMostCandidates + 1);
  }
  table[*chosen] = claimant;
  // A claim whose session ended long enough ago and for whose id nothing
  // waits holds nothing any more: dropped, so that the table, which every
  // hook reads, stays as small as the sessions that matter.
  std::erase_if(table, [&](const auto& entry) {
    const auto& [id, claim] = entry;
    return id != *chosen && claim.ended_at && !kept_for_ended_session(id, claim, world) &&
           !world.live_listener_session(id);
  });
  return ClaimDecision{std::move(*chosen), std::move(table)};
}

// Matches go from strongest to weakest, and among equal ones the first id in map order wins. The
// last step serves a client whose new session is not in the table yet.
std::optional<std::string> find_claim(const ClaimTable& table, const Claimant& claimant) {
  const bool client_known = claimant.client_pid != 0;
  if (auto id = entry_where(table, [&](const SessionClaim& claim) {
        return client_known && claim.client_pid == claimant.client_pid && claim.session_id == claimant.session_id;
      })) {
    return id;
  }
  if (auto id = entry_where(table, [&](const SessionClaim& c) { return c.session_id == claimant.session_id; })) {
    return id;
  }
  return entry_where(table, [&](const SessionClaim& claim) {
    return client_known && claim.client_pid == claimant.client_pid && claim.project_dir == claimant.project_dir;
  });
}

std::string claims_text(const ClaimTable& table) {
  JsonValue document = JsonValue::object();
  for (const auto& [id, claim] : table) {
    document[id] = {{"session_id", claim.session_id},
                    {"client_pid", claim.client_pid},
                    {"project_dir", claim.project_dir}};
    if (claim.ended_at) document[id]["ended_at"] = *claim.ended_at;
  }
  // Every text is valid UTF-8: ids are checked, the rest comes from
  // display_path or the environment's UTF-8 values.
  return pretty_json(document).value_or("{}") + "\n";
}

ClaimTable parse_claims(std::string_view text) {
  ClaimTable table;
  const std::optional<JsonValue> document = parse_json(text);
  if (!document || !document->is_object()) return table;
  for (const auto& [id, entry] : document->items()) {
    if (!entry.is_object()) continue;
    const auto session = entry.find("session_id");
    const auto pid = entry.find("client_pid");
    const auto dir = entry.find("project_dir");
    if (session == entry.end() || !session->is_string() || pid == entry.end() || !pid->is_number_unsigned() ||
        dir == entry.end() || !dir->is_string() || pid->get<std::uint64_t>() > UINT32_MAX) {
      continue;
    }
    const auto ended = entry.find("ended_at");
    if (ended != entry.end() && !ended->is_number_integer()) continue;
    table[id] = SessionClaim{session->get<std::string>(), static_cast<std::uint32_t>(pid->get<std::uint64_t>()),
                             dir->get<std::string>(),
                             ended == entry.end() ? std::nullopt : std::optional(ended->get<std::int64_t>())};
  }
  return table;
}

std::expected<std::string, std::string> claim_listener_id(
    const Claimant& claimant, std::chrono::milliseconds lock_bound,
    const std::function<bool(const std::string& id)>& anything_waits) {
  const auto home_found = resolve_home();
  if (!home_found) return std::unexpected(home_found.error().context);
  const std::filesystem::path& home = *home_found;
  const std::filesystem::path file = session_claims_file_in(home);
  const ClaimWorld world = running_system(home, anything_waits);

  ClaimTable seen = read_claims(file);
  ClaimDecision decision = decide_claim(seen, claimant, world);
  if (decision.table == seen) return std::move(decision.id);

  auto lock = platform::FileLock::acquire_within(lock_file_for(file), lock_bound);
  if (!lock) return std::unexpected(fmt::format("cannot lock {}: {}", path_text(file), lock.error().message()));
  set_oversized_aside(file);
  // Decided again under the lock: another claimant may have written since.
  seen = read_claims(file);
  decision = decide_claim(seen, claimant, world);
  if (decision.table != seen) {
    if (auto written = write_atomic(file, claims_text(decision.table)); !written) {
      return std::unexpected(fmt::format("cannot write {}: {}", path_text(file), written.error().message()));
    }
  }
  return std::move(decision.id);
}

std::optional<std::string> claimed_listener_id(const Claimant& claimant) {
  const std::optional<Home> home = existing_home();
  if (!home) return std::nullopt;
  return find_claim(read_claims(home->session_claims()), claimant);
}

std::expected<void, std::string> record_session_end(const Claimant& claimant, std::int64_t now,
                                                    std::chrono::milliseconds lock_bound) {
  const std::optional<Home> home = existing_home();
  if (!home) return {};
  const std::filesystem::path file = home->session_claims();
  const auto needs_end = [&](const ClaimTable& table) -> std::optional<std::string> {
    const auto id = find_claim(table, claimant);
    if (!id || table.at(*id).session_id != claimant.session_id || table.at(*id).ended_at) return std::nullopt;
    return id;
  };
  if (!needs_end(read_claims(file))) return {};
  auto lock = platform::FileLock::acquire_within(lock_file_for(file), lock_bound);
  if (!lock) return std::unexpected(fmt::format("cannot lock {}: {}", path_text(file), lock.error().message()));
  ClaimTable table = read_claims(file);
  const auto id = needs_end(table);
  if (!id) return {};
  table[*id].ended_at = now;
  if (auto written = write_atomic(file, claims_text(table)); !written) {
    return std::unexpected(fmt::format("cannot write {}: {}", path_text(file), written.error().message()));
  }
  return {};
}

ClaimTable current_claims() {
  const std::optional<Home> home = existing_home();
  return home ? read_claims(home->session_claims()) : ClaimTable{};
}

std::optional<SessionClaim> claim_of(const std::string& id) {
  ClaimTable table = current_claims();
  const auto found = table.find(id);
  if (found == table.end()) return std::nullopt;
  return std::move(found->second);
}

std::string current_session_of(const std::string& recorded_session, std::optional<std::uint32_t> host_pid,
                               const std::optional<SessionClaim>& claim,
                               const std::function<bool(std::uint32_t pid)>& process_alive) {
  if (!claim || claim_ended(*claim, process_alive)) return recorded_session;
  const bool its_own = claim->session_id == recorded_session || (host_pid && *host_pid == claim->client_pid);
  return its_own ? claim->session_id : recorded_session;
}

}  // namespace tandrel
