// What a turn's start tells the model beyond its prompt, each once per
// change: that the session's listener is not running (so it is shown no
// message or alarm), and which peers joined or left since the last turn (the
// start context named those live then). The hooks add the lines to the
// session's context; they never start a turn of their own.
//
// The client shows no hook output equal to one it has shown the session
// before, so every line carries the time it was made: a line whose news is
// new is never dropped for looking like an old one.
//
// What was told is kept in the perch's .told file, written whole; two hooks
// of one session at once may both tell the same news, which the client then
// shows once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/layout/layout.h"
#include "common/records/session_claims.h"

namespace tandrel {

// A listener that has not come up this long after its session started is
// taken to have failed to start.
inline constexpr std::int64_t kListenerStartGraceSeconds = 15;

struct ToldState {
  std::optional<std::int64_t> session_started;  // when the session's start hook ran
  std::string listener;                          // the last listener news told; empty: none since it ran
  std::optional<std::vector<std::string>> peers;  // the live peers the session was last told of, sorted
  // The turn (its prompt_id) that was last told of peers: a prompt typed
  // while a turn runs gets its hook with that turn's prompt_id, and a turn
  // is told at most once.
  std::string peers_told_in;
  friend bool operator==(const ToldState&, const ToldState&) = default;
};

std::string told_state_text(const ToldState& state);
// Any text that is not a told state reads as the empty one.
ToldState parse_told_state(std::string_view text);

// How the session's listener is, from its perch.
struct ListenerSeen {
  enum class Kind {
    running,
    starting,     // no listener of this session yet, within kListenerStartGraceSeconds of its start
    not_started,  // none, and the grace has passed
    stopped,      // it ended cleanly (a stop request, an interrupt, its ready file removed)
    ended_unclean,  // it is gone without ending cleanly: killed, or it crashed
  };
  Kind kind = Kind::running;
  std::optional<std::uint32_t> pid;  // the listener that ended
};

// A record is this session's when it names the session, or was made under
// the session's client (which keeps its listener across /clear); and it is
// of this run of the session when it was made after the session started.
ListenerSeen see_listener(const Perch& perch, const Claimant& claimant, const std::optional<std::int64_t>& session_started,
                          std::int64_t now);

// The line about a listener that is not running, and the news it tells (the
// key kept in ToldState::listener); nullopt for a running or starting one.
struct ListenerNotice {
  std::string key;
  std::string line;
};
std::optional<ListenerNotice> listener_notice(const std::string& id, const std::string& session_id,
                                              const ListenerSeen& seen, std::size_t messages_waiting,
                                              std::int64_t now);

struct LivePeer {
  std::string id;
  std::optional<std::string> cwd;
};

// The pid of the listener that runs on the perch, when one does: its
// record's, or (a listener that found messages queued at its start marks its
// record BUSY and runs on) its status file's.
std::optional<std::uint32_t> running_listener_pid(const Perch& perch);

// The listeners of the home's top-level perches that run, but own_id's, by id.
std::vector<LivePeer> live_peers(const Home& home, const std::string& own_id);

// The line about peers that joined or left since those told (sorted ids);
// nullopt when none did.
std::optional<std::string> peers_notice(const std::vector<std::string>& told, const std::vector<LivePeer>& now_live,
                                        std::int64_t now);

// Both lines that a turn's start should tell the session whose claimed perch
// this is (empty: nothing new), with the told state brought up to date on
// disk. Without a recorded start there is no grace for the listener, and
// the peers seen now become what later turns are measured from. prompt_id is
// the hook's: news of peers that comes within a turn already told some waits
// for the next turn.
std::string turn_start_notices(const Home& home, const std::string& id, const Claimant& claimant,
                               const std::vector<LivePeer>& live_peers, std::int64_t now,
                               const std::string& prompt_id);

// Records the session's start and the peers its start context named: what
// later turns are told is measured from there. The perch's directory is made
// when missing.
void record_session_start(const Home& home, const std::string& id, const std::vector<LivePeer>& live_peers,
                          std::int64_t now);

}  // namespace tandrel
