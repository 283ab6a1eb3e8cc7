#include "vesk/session/session_hook.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "common/base/clock.h"
#include "common/base/env_text.h"
#include "common/base/file_meta.h"
#include "common/base/json_text.h"
#include "common/base/time_text.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/records/assistant_session.h"
#include "common/records/listener_record.h"
#include "common/records/process_checks.h"
#include "common/records/session_claims.h"
#include "common/records/stop_request.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/shell_path.h"
#include "vesk/bridge/machines.h"
#include "vesk/session/session_claim.h"
#include "vesk/session/session_turns.h"

namespace tandrel {
namespace {

// The whole hook must end within 50 ms; the lock is held for well under a
// millisecond by any claimant, so this bound is only met when something is
// wrong.
constexpr std::chrono::milliseconds kHookClaimLockBound{20};

// More peers than this make the session's context long without helping.
constexpr std::size_t kMostPeersShown = 20;

std::optional<std::string> string_member(const JsonValue& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// Text for bash between single quotes.
std::string single_quoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Puts the directory of the running vesk at the front of the PATH of the
// session's shell, through the file the client gives SessionStart hooks for
// that. Returns how the model is to run vesk afterwards.
std::string offer_vesk_on_path() {
  const auto executable = platform::current_executable_path();
  if (!executable) return "vesk";
  const std::string quoted = single_quoted(platform::shell_path_text(*executable));
  const std::optional<std::string> env_file = env_text("CLAUDE_ENV_FILE");
  if (!env_file || env_file->empty()) return quoted;
  const std::filesystem::path file = platform::path_from_utf8(*env_file);
  std::string text = platform::read_file(file).value_or(std::string());
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += fmt::format("export PATH={}:\"$PATH\"\n",
                      single_quoted(platform::shell_path_text(executable->parent_path())));
  return platform::write_file(file, text) ? std::string("vesk") : quoted;
}

HookOutcome session_start(const Claimant& claimant) {
  const auto id = claim_session_listener_id(claimant, kHookClaimLockBound);
  if (!id) return HookOutcome{{}, fmt::format("vesk hook: no listener id for this session: {}", id.error())};
  const std::optional<Home> home = existing_home();
  if (home) forget_turns(home->perch(*id));
  std::vector<LivePeer> peers = home ? live_peers(*home, *id) : std::vector<LivePeer>{};
  const std::int64_t now = now_secs();
  if (home) record_session_start(*home, *id, peers, now);
  // Where bridge.json says so, the bridge to the other machines runs while
  // sessions do: started here when none runs, apart from the session.
  std::string bridge_fault;
  if (home) {
    if (auto started = bridge::start_home_bridge_if_set_up(*home); !started) {
      bridge_fault =
          fmt::format("vesk hook: the bridge to other machines was not started: {}", started.error().message());
    }
  }
  return HookOutcome{session_start_context(*id, peers, offer_vesk_on_path(), now), bridge_fault};
}

// The perch of the session's claimed id (a plain id: the top-level directory
// of the id), when the session has one.
std::optional<Perch> claimed_perch(const Claimant& claimant) {
  const std::optional<Home> home = existing_home();
  if (!home) return std::nullopt;
  const auto id = claimed_listener_id(claimant);
  if (!id) return std::nullopt;
  return home->perch(*id);
}

HookOutcome session_end(const Claimant& claimant, const HookInput& input) {
  if (session_goes_on(input.reason)) return {};
  const auto perch = claimed_perch(claimant);
  if (!perch) return {};
  const auto pid = read_listener_pid(perch->dir);
  if (pid && record_owner_alive(perch->record, *pid)) (void)request_stop(*perch, *pid);
  // The id stays this conversation's: what is sent to it now waits for it.
  if (auto ended = record_session_end(claimant, now_secs(), kHookClaimLockBound); !ended) {
    return HookOutcome{{}, fmt::format("vesk hook: the end of this session is not recorded: {}", ended.error())};
  }
  return {};
}

HookOutcome prompt_submit(const Claimant& claimant, const HookInput& input) {
  const std::optional<Home> home = existing_home();
  if (!home) return {};
  const auto id = claimed_listener_id(claimant);
  if (!id) return {};
  const Perch perch = home->perch(*id);
  record_turn_event(perch, TurnEvent::prompt_submit, input.prompt_id.value_or(""));
  // The client adds what the hook prints to the session's context.
  return HookOutcome{
      turn_start_notices(*home, *id, claimant, live_peers(*home, *id), now_secs(), input.prompt_id.value_or("")), {}};
}

HookOutcome run_event(HookEvent event, const HookInput& input) {
  // Hooks get the project folder from the client; the listener's monitor
  // runs in it.
  const std::optional<std::string> project_dir = env_text("CLAUDE_PROJECT_DIR");
  const auto claimant = current_claimant(input.session_id, project_dir ? project_dir : input.cwd);
  if (!claimant) return HookOutcome{{}, "vesk hook: no session id in the hook's input or CLAUDE_CODE_SESSION_ID"};
  switch (event) {
    case HookEvent::session_start:
      return session_start(*claimant);
    case HookEvent::prompt_submit:
      return prompt_submit(*claimant, input);
    case HookEvent::stop:
      if (const auto perch = claimed_perch(*claimant)) {
        record_turn_event(*perch, TurnEvent::stop, input.prompt_id.value_or(""));
      }
      return {};
    case HookEvent::session_end:
      return session_end(*claimant, input);
  }
  return {};
}

}  // namespace

std::optional<HookEvent> parse_hook_event(std::string_view name) {
  if (name == "SessionStart") return HookEvent::session_start;
  if (name == "UserPromptSubmit") return HookEvent::prompt_submit;
  if (name == "Stop") return HookEvent::stop;
  if (name == "SessionEnd") return HookEvent::session_end;
  return std::nullopt;
}

HookInput parse_hook_input(std::string_view text) {
  const std::optional<JsonValue> document = parse_json(text);
  if (!document || !document->is_object()) return {};
  return HookInput{string_member(*document, "session_id"), string_member(*document, "cwd"),
                   string_member(*document, "hook_event_name"), string_member(*document, "reason"),
                   string_member(*document, "prompt_id")};
}

bool session_goes_on(const std::optional<std::string>& reason) {
  return reason && (*reason == "clear" || *reason == "resume");
}

std::string session_start_context(const std::string& own_id, const std::vector<LivePeer>& peers,
                                  const std::string& vesk_command, std::int64_t as_of) {
  std::string peer_text;
  for (std::size_t i = 0; i < peers.size() && i < kMostPeersShown; ++i) {
    if (!peer_text.empty()) peer_text += ", ";
    peer_text += peers[i].cwd ? fmt::format("{} ({})", peers[i].id, *peers[i].cwd) : peers[i].id;
  }
  if (peers.size() > kMostPeersShown) peer_text += fmt::format(" and {} more", peers.size() - kMostPeersShown);
  return fmt::format(
      "tandrel, as of {as_of}: this session's listener id is {id}. Other sessions reach this session with "
      "`{vesk} send {id} \"<text>\"`.\n"
      "Messages from other sessions and this session's alarms arrive as monitor events, one "
      "<EVENT ...>...</EVENT> record each (a long one as numbered <EVENT-PART ...> lines); the sender is "
      "the record's from attribute.\n"
      "{peers}\n"
      "Reply to a message: {vesk} send <sender> \"<text>\" (sent as {id}).\n"
      "Remind this session later: {vesk} alarm +10m \"<text>\" (+90s, +2h, +1d, epoch seconds or an RFC 3339 "
      "time).\n"
      "Who is alive, idle or busy, and what waits: {vesk} status\n",
      fmt::arg("as_of", local_time_text(as_of)), fmt::arg("id", own_id), fmt::arg("vesk", vesk_command),
      fmt::arg("peers", peer_text.empty() ? std::string("No other session's listener is running now.")
                                          : "Live peers: " + peer_text + "."));
}

HookOutcome run_hook(std::string_view event_argument, std::string_view input_text) {
  try {
    const HookInput input = parse_hook_input(input_text);
    const std::string event_name = event_argument.empty() ? input.event_name.value_or("") : std::string(event_argument);
    const std::optional<HookEvent> event = parse_hook_event(event_name);
    if (!event) return HookOutcome{{}, fmt::format("vesk hook: not a hook event: \"{}\"", event_name)};
    return run_event(*event, input);
  } catch (const std::exception& fault) {
    return HookOutcome{{}, fmt::format("vesk hook: {}", fault.what())};
  } catch (...) {
    return HookOutcome{{}, "vesk hook: unknown fault"};
  }
}

}  // namespace tandrel
