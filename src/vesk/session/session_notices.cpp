#include "vesk/session/session_notices.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "common/base/file_meta.h"
#include "common/base/json_text.h"
#include "common/base/time_text.h"
#include "common/layout/atomic_write.h"
#include "common/records/listener_record.h"
#include "common/records/process_checks.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "vesk/alarms/what_waits.h"

namespace tandrel {
namespace {

// More peers than this make a line long without helping.
constexpr std::size_t kMostPeersNamed = 20;

// Two readings of a start in whole seconds, on either side of a second's
// edge, differ by one.
constexpr std::int64_t kStartSlackSeconds = 2;

std::string named(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size() && i < kMostPeersNamed; ++i) {
    if (!text.empty()) text += ", ";
    text += items[i];
  }
  if (items.size() > kMostPeersNamed) text += fmt::format(" and {} more", items.size() - kMostPeersNamed);
  return text;
}

// The pid in the perch's status file ("STATUS:<id> pid=<n> mode=<m>"),
// which every listener writes at its start.
std::optional<std::uint32_t> status_file_pid(const Perch& perch) {
  const std::string text = platform::read_file(perch.status).value_or(std::string());
  const auto at = text.find(" pid=");
  if (at == std::string::npos) return std::nullopt;
  std::uint32_t pid = 0;
  const char* begin = text.data() + at + 5;
  const auto [stop, error] = std::from_chars(begin, text.data() + text.size(), pid);
  if (error != std::errc() || stop == begin) return std::nullopt;
  return pid;
}

ToldState read_told(const Perch& perch);
void write_told(const Perch& perch, const ToldState& state);

std::string finish_told(const Perch& perch, const ToldState& before, const ToldState& after, std::string text) {
  if (after != before) write_told(perch, after);
  return text;
}

ToldState read_told(const Perch& perch) {
  return parse_told_state(platform::read_file(perch.told).value_or(std::string()));
}

void write_told(const Perch& perch, const ToldState& state) {
  if (!metadata_readable(perch.dir) && !platform::create_directories(perch.dir, true)) return;
  (void)write_atomic(perch.told, told_state_text(state));
}

std::vector<std::string> ids_of(const std::vector<LivePeer>& peers) {
  std::vector<std::string> ids;
  for (const LivePeer& peer : peers) ids.push_back(peer.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

std::optional<std::uint32_t> running_listener_pid(const Perch& perch) {
  const std::optional<InfoJson> record = read_listener_record(perch.record);
  if (!record) return std::nullopt;
  std::optional<std::uint32_t> pid = record->pid.as_number();
  if (!pid) pid = status_file_pid(perch);
  if (!pid || !record_owner_alive(perch.record, *pid)) return std::nullopt;
  return pid;
}

std::vector<LivePeer> live_peers(const Home& home, const std::string& own_id) {
  std::vector<LivePeer> peers;
  std::error_code error;
  std::filesystem::directory_iterator entries(home.veskery(), error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::string id = platform::path_to_utf8(entries->path().filename());
    if (id == own_id || id.starts_with('.')) continue;
    const Perch perch = home.perch(id);
    if (perch.dir != entries->path() || !running_listener_pid(perch)) continue;
    const auto record = read_listener_record(perch.record);
    if (record) peers.push_back(LivePeer{record->vesk_id, record->cwd});
  }
  std::sort(peers.begin(), peers.end(), [](const LivePeer& a, const LivePeer& b) { return a.id < b.id; });
  return peers;
}

std::string told_state_text(const ToldState& state) {
  JsonValue document = JsonValue::object();
  if (state.session_started) document["session_started"] = *state.session_started;
  document["listener"] = state.listener;
  if (state.peers) document["peers"] = *state.peers;
  if (!state.peers_told_in.empty()) document["peers_told_in"] = state.peers_told_in;
  return compact_json(document).value_or("{}");
}

ToldState parse_told_state(std::string_view text) {
  ToldState state;
  const std::optional<JsonValue> document = parse_json(text);
  if (!document || !document->is_object()) return state;
  if (const auto started = document->find("session_started"); started != document->end() && started->is_number_integer()) {
    state.session_started = started->get<std::int64_t>();
  }
  if (const auto told = document->find("listener"); told != document->end() && told->is_string()) {
    state.listener = told->get<std::string>();
  }
  if (const auto peers = document->find("peers"); peers != document->end() && peers->is_array()) {
    std::vector<std::string> ids;
    for (const JsonValue& id : *peers) {
      if (id.is_string()) ids.push_back(id.get<std::string>());
    }
    std::sort(ids.begin(), ids.end());
    state.peers = std::move(ids);
  }
  if (const auto turn = document->find("peers_told_in"); turn != document->end() && turn->is_string()) {
    state.peers_told_in = turn->get<std::string>();
  }
  return state;
}

ListenerSeen see_listener(const Perch& perch, const Claimant& claimant, const std::optional<std::int64_t>& session_started,
                          std::int64_t now) {
  if (const auto running = running_listener_pid(perch)) return {ListenerSeen::Kind::running, running};
  const std::optional<InfoJson> record = read_listener_record(perch.record);
  const std::optional<std::uint32_t> pid = record ? record->pid.as_number() : std::nullopt;
  const bool this_session =
      record && (record->session_id == claimant.session_id ||
                 (claimant.client_pid != 0 && record->parent_pid == claimant.client_pid));
  const std::optional<std::int64_t> record_started = record ? local_timestamp_epoch(record->started) : std::nullopt;
  const bool this_run = this_session && (!session_started || !record_started ||
                                         *record_started >= *session_started - kStartSlackSeconds);
  if (!this_run) {
    const bool grace = session_started && now - *session_started < kListenerStartGraceSeconds;
    return {grace ? ListenerSeen::Kind::starting : ListenerSeen::Kind::not_started, std::nullopt};
  }
  // A clean end removes the ready file; a killed listener leaves it.
  const bool clean = !metadata_readable(perch.ready);
  return {clean ? ListenerSeen::Kind::stopped : ListenerSeen::Kind::ended_unclean, pid};
}

std::optional<ListenerNotice> listener_notice(const std::string& id, const std::string& session_id,
                                              const ListenerSeen& seen, std::size_t messages_waiting,
                                              std::int64_t now) {
  std::string why;
  switch (seen.kind) {
    case ListenerSeen::Kind::running:
    case ListenerSeen::Kind::starting:
      return std::nullopt;
    case ListenerSeen::Kind::not_started:
      why = "it has not started";
      break;
    case ListenerSeen::Kind::stopped:
      why = "it was stopped";
      break;
    case ListenerSeen::Kind::ended_unclean:
      why = "it ended without stopping cleanly (killed, or it crashed)";
      break;
  }
  const std::string pid = seen.pid ? fmt::format(", pid {}", *seen.pid) : "";
  ListenerNotice notice;
  notice.key = fmt::format("{} {}", why, seen.pid.value_or(0));
  notice.line = fmt::format(
      "tandrel ({}): this session's listener ({}{}) is not running: {}. Messages for {} wait in its spool ({} now) "
      "and this session is shown no message or alarm until it runs again; to start it, /exit and resume this "
      "conversation (claude --resume {}), which keeps the id {}.\n",
      local_clock_text(now), id, pid, why, id, messages_waiting, session_id, id);
  return notice;
}

std::optional<std::string> peers_notice(const std::vector<std::string>& told, const std::vector<LivePeer>& now_live,
                                        std::int64_t now) {
  std::vector<std::string> joined, left;
  const std::vector<std::string> live = ids_of(now_live);
  for (const LivePeer& peer : now_live) {
    if (std::binary_search(told.begin(), told.end(), peer.id)) continue;
    joined.push_back(peer.cwd ? fmt::format("{} ({})", peer.id, *peer.cwd) : peer.id);
  }
  std::set_difference(told.begin(), told.end(), live.begin(), live.end(), std::back_inserter(left));
  if (joined.empty() && left.empty()) return std::nullopt;
  std::string news;
  if (!joined.empty()) news += "joined: " + named(joined);
  if (!left.empty()) news += (news.empty() ? "" : "; ") + std::string("left: ") + named(left);
  return fmt::format("tandrel ({}): peers changed since the last turn, {}. {}\n", local_clock_text(now), news,
                     live.empty() ? std::string("No other session's listener is running now.")
                                  : "Live peers now: " + named(live) + ".");
}

std::string turn_start_notices(const Home& home, const std::string& id, const Claimant& claimant,
                               const std::vector<LivePeer>& live_peers, std::int64_t now,
                               const std::string& prompt_id) {
  const Perch perch = home.perch(id);
  const ToldState before = read_told(perch);
  ToldState after = before;
  std::string text;

  const ListenerSeen seen = see_listener(perch, claimant, before.session_started, now);
  if (seen.kind == ListenerSeen::Kind::running) {
    after.listener.clear();
  } else if (const auto notice = listener_notice(id, claimant.session_id, seen,
                                                 what_waits_for(home, id, now).messages, now)) {
    if (notice->key != before.listener) text += notice->line;
    after.listener = notice->key;
  }

  const bool told_this_turn = !prompt_id.empty() && before.peers_told_in == prompt_id;
  if (before.peers) {
    if (const auto notice = peers_notice(*before.peers, live_peers, now)) {
      // Kept for the next turn: the peers told of stay as they were.
      if (told_this_turn) return finish_told(perch, before, after, text);
      text += *notice;
      after.peers_told_in = prompt_id;
    }
  }
  after.peers = ids_of(live_peers);
  if (after != before) write_told(perch, after);
  return text;
}

void record_session_start(const Home& home, const std::string& id, const std::vector<LivePeer>& live_peers,
                          std::int64_t now) {
  write_told(home.perch(id), ToldState{now, {}, ids_of(live_peers), {}});
}

}  // namespace tandrel
