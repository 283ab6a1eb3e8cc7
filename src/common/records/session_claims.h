// Which listener id each assistant session holds.
//
// A session's listener (started by the assistant's monitor), its hooks and
// the commands run inside it must all name the same id, and the hook at
// session start may run before the listener exists. So the id is decided
// once, under a lock, and written down in HOME/sessions.json: one entry per
// id, naming the session that claimed it, that session's client process and
// its project folder. Whoever asks later for the same session reads the
// answer instead of deciding again.
//
// Choosing: an id is made from the project folder's name (listener_id_base):
// the base itself, else base-2, base-3 ... , the first one free. An id is
// held by someone else while another session whose client still runs has
// claimed it, or while a live listener of another session serves it. An id
// stays with its conversation after that session has ended, so that what
// peers send to it is never shown to another one: it is kept for the ended
// session for kEndedSessionKept, and for as long as messages or alarms wait
// for it; a new session takes the next free id meanwhile. (An id that no
// session has claimed is free whatever waits for it: that was queued for the
// listener that starts there.) A claimant gets its own entry back: the one of
// its client in the same folder while that session goes on (the client keeps
// its listener when it starts a new session, as /clear does), and the one of
// its session id in the same folder (a resumed session) when that id is
// free: the resumed session is shown what waited.
//
// A claim that holds nothing any more (its session ended more than
// kEndedSessionKept ago, nothing waits for its id and no live listener
// serves it) is dropped when the table is next written, so that the file,
// which every hook reads, stays small. A claims file larger than any table
// of ours (256 KiB) is read as no claims, and moved aside as
// "sessions.json.unreadable-<n>" by the next claimant, so that no hook spends
// its time on it.
//
// Thread safety: all functions may be called from any thread; processes
// meet through the lock file beside the claims file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tandrel {

// How long an ended session's id stays its own when nothing waits for it: a
// conversation resumed within it gets its id back.
inline constexpr std::chrono::hours kEndedSessionKept{24};

struct SessionClaim {
  std::string session_id;
  std::uint32_t client_pid = 0;  // 0: not known
  std::string project_dir;       // display_path text
  // When the session was seen to end (epoch seconds): its end hook, its
  // listener finding the client gone, or a later claimant finding it so.
  std::optional<std::int64_t> ended_at = std::nullopt;
  friend bool operator==(const SessionClaim&, const SessionClaim&) = default;
};

// Whether the claim's session has ended: its end was recorded, or its client
// is not known or no longer runs.
bool claim_ended(const SessionClaim& claim, const std::function<bool(std::uint32_t pid)>& process_alive);

// Claims by listener id.
using ClaimTable = std::map<std::string, SessionClaim>;

// Who asks: a session, its client process (0: not known) and its project
// folder (display_path text).
using Claimant = SessionClaim;

// What choosing needs to know of the running system.
struct ClaimWorld {
  std::function<bool(std::uint32_t pid)> process_alive;
  // The session id recorded by the live listener that serves the id; nullopt
  // when no live listener serves it.
  std::function<std::optional<std::string>(const std::string& id)> live_listener_session;
  // Whether messages or alarms wait for the id.
  std::function<bool(const std::string& id)> anything_waits;
  std::int64_t now = 0;  // epoch seconds
};

// An id people can type, made from a folder's name: ASCII letters, digits,
// ".", "_" and "-" and every non-ASCII character are kept, each run of other
// characters becomes one "-", and "-" and "." are trimmed from both ends. A
// name that would read as a worker or psyche id ("api-w1", "x-psyche") has
// its last "-" turned into "_"; a name that is empty or cannot name a
// listener on this system gives "session".
std::string listener_id_base(std::string_view folder_name);

// The n-th candidate for a base: the base itself for n = 1, else base-n.
std::string candidate_listener_id(const std::string& base, unsigned n);

// The id the claimant should hold, and the table with its claim written in
// (and the end of every claim whose client was found gone, and without the
// claims that hold nothing any more).
struct ClaimDecision {
  std::string id;
  ClaimTable table;
};
ClaimDecision decide_claim(ClaimTable table, const Claimant& claimant, const ClaimWorld& world);

// The id that a command run inside a session belongs to, from the table
// alone: the entry of both its client and its session, else of its session,
// else of its client in its folder.
std::optional<std::string> find_claim(const ClaimTable& table, const Claimant& claimant);

// The claims file's text (two-space JSON, one object per id) and back. An
// unreadable text gives the empty table; entries of the wrong shape are
// left out.
std::string claims_text(const ClaimTable& table);
ClaimTable parse_claims(std::string_view text);

// Decides and records the claimant's id in the home (created when missing),
// waiting at most lock_bound for the lock. A claimant whose entry is already
// written as it would be is answered without the lock. anything_waits is
// ClaimWorld's (the spool and the pulse file are not this room's to read).
// The error says why nothing could be decided (home not private, lock not
// had, write failed).
std::expected<std::string, std::string> claim_listener_id(
    const Claimant& claimant, std::chrono::milliseconds lock_bound,
    const std::function<bool(const std::string& id)>& anything_waits);

// Records that the claimant's session has ended, at now, in its own claim
// (found as find_claim finds it, and only when that claim is the claimant's
// session); an end already recorded stays. Nothing is created. The error
// says why it could not be written.
std::expected<void, std::string> record_session_end(const Claimant& claimant, std::int64_t now,
                                                    std::chrono::milliseconds lock_bound);

// The home's claims, read without the lock and without creating anything
// (none when there is no home).
ClaimTable current_claims();

// The session that an id was claimed by, from current_claims; nullopt when
// no claim names the id.
std::optional<SessionClaim> claim_of(const std::string& id);

// The session a running listener serves now: its client starts a new session
// in the same listener (/clear), which the claim then names while the
// listener's record keeps the one it started for. The claim counts while its
// session goes on and it is the listener's: the same session, or the client
// that hosts the listener.
std::string current_session_of(const std::string& recorded_session, std::optional<std::uint32_t> host_pid,
                               const std::optional<SessionClaim>& claim,
                               const std::function<bool(std::uint32_t pid)>& process_alive);

// find_claim over the home's claims file, read without the lock and without
// creating anything; nullopt when there is none.
std::optional<std::string> claimed_listener_id(const Claimant& claimant);

}  // namespace tandrel
