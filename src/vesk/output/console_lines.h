// The listener's console lines: short fixed lines about its own state changes,
// for whoever watches its console. Most go to standard error, coloured cyan
// (progress, end) or red (warning) with an icon; the colour codes are written
// whether or not the stream is a terminal, unless colour is turned off
// (colour_choice.h). The plain HANDOFF_DEFER and
// HANDOFF_BUBBLE lines go to standard error undecorated, and PULSE_TRIGGER is
// the one line meant for the session: plain, on standard output.
//
// Every function formats its whole line first and hands it to the output sink
// in one call, so lines from several threads never interleave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace tandrel {

inline constexpr std::string_view kIconProgress = "\u2713";  // ✓
inline constexpr std::string_view kIconEnd = "\u2716";       // ✖
inline constexpr std::string_view kIconWarning = "\u26A0";   // ⚠

// Whether console lines carry colour codes: on until turned off. Set once,
// before a listener starts; read by every line.
void set_console_colour(bool on);

// Cyan: the colour, the icon, a space, the text, the reset, a line feed.
void status_line(std::string_view icon, std::string_view text);

// Red, with the warning icon; otherwise as status_line.
void warning_line(std::string_view text);

// Progress lines (✓).
void print_ready(std::string_view vesk_id);
// The line's two values are the count and the senders; it names no id.
void print_drain(std::size_t message_count, std::string_view senders);
void print_spool_timeout(std::string_view vesk_id);
void print_init_stale_signoff(std::string_view vesk_id);
void print_handoff(std::string_view vesk_id, const std::filesystem::path& target);
void print_handoff_respawn(std::string_view vesk_id, const std::filesystem::path& next);

// End lines (✖).
void print_stop(std::string_view vesk_id);
void print_terminated(std::string_view vesk_id);

// Warnings.
void print_duplicate(std::string_view vesk_id, std::uint32_t other_pid);
void print_bind_failed(std::string_view error_text);
void print_handoff_failed(std::string_view vesk_id, std::string_view error_text);
void print_handoff_respawn_race(std::string_view vesk_id);
// A message the listener did not take: its sender (when known) was told so
// by a reset. Control characters of the sender are shown escaped.
void print_message_refused(std::string_view vesk_id, std::optional<std::string_view> sender, std::string_view reason);
// A message the listener could not hand to another agent.
void print_forward_failed(std::string_view vesk_id, std::string_view recipient, std::string_view reason);
// The home's message history could not be written (or pruned): what was
// shown is missing from it. Said once until it can be written again.
void print_history_not_kept(std::string_view vesk_id, std::string_view reason);
// A queued message that cannot be shown; it stays in the spool.
void print_spool_row_unreadable(std::string_view vesk_id, std::int64_t row_id, std::string_view reason,
                                const std::filesystem::path& spool);
// The intake reached one of its bounds: new connections are reset.
void print_intake_limit(std::string_view vesk_id, std::string_view what);
// There is room again after new connections were reset.
void print_intake_room(std::string_view vesk_id, std::size_t reset);
// Console lines that were left out because too many came at once.
void print_lines_left_out(std::string_view vesk_id, std::size_t count);

// Alarms that cannot fire for now (the pulse file's lock, the file itself or
// the spool failed); they stay in the file and fire once it works again.
void print_alarms_held(std::string_view vesk_id, std::string_view reason);
// Fired alarms that could not be removed from the pulse file; they are
// removed at a later try and never fire again.
void print_pulse_not_rewritten(std::string_view vesk_id, std::string_view reason);
// A file that unreadable alarm text was set aside to: nothing reads it.
void print_pulse_aside(std::string_view vesk_id, const std::filesystem::path& aside);
// The registry could not be used at all (why: what the database said of it)
// and was moved aside; a fresh one took its place.
void print_registry_aside(std::string_view vesk_id, const std::filesystem::path& registry,
                          const std::filesystem::path& aside, std::string_view why);

// Plain lines on standard error.
void print_handoff_defer(std::string_view vesk_id);
void print_handoff_bubble(std::string_view vesk_id);

// Plain line on standard output; the text is a local timestamp.
void print_pulse_trigger(std::string_view timestamp);

}  // namespace tandrel
