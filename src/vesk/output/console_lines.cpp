/*
 * Builds the listener's console lines and writes them out. The status and warning functions format
 * a text and pass it down to decorated_line, which puts the icon in front and, while
 * console_colour is on, wraps the line in cyan or red. Those lines leave through write_err. The
 * two plain handoff lines skip the decoration, and the pulse trigger leaves through write_out
 * instead. Several functions pass names, reasons and paths through printable first, so that a line
 * break in them cannot split the line.
 */
#include "vesk/output/console_lines.h"

#include <fmt/format.h>

#include <atomic>

#include "common/base/one_line.h"
#include "common/base/output.h"
#include "common/base/utf8.h"
#include "vesk/output/version.h"

namespace tandrel {
namespace {

constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kRed = "\x1b[31m";
constexpr std::string_view kReset = "\x1b[0m";

// Colour is on until set_console_colour turns it off. Relaxed order is enough, as the flag guards
// no other data.
std::atomic<bool> console_colour{true};

void decorated_line(std::string_view colour, std::string_view icon, std::string_view text) {
  if (!console_colour.load(std::memory_order_relaxed)) {
    write_err(fmt::format("{} {}\n", icon, text));
    return;
  }
  // The reset comes before the line feed, so the colour ends within the line, and the whole line
  // goes out in one call.
  write_err(fmt::format("{}{} {}{}\n", colour, icon, text, kReset));
}

}  // namespace

void set_console_colour(bool on) { console_colour.store(on, std::memory_order_relaxed); }

void status_line(std::string_view icon, std::string_view text) { decorated_line(kCyan, icon, text); }

void warning_line(std::string_view text) { decorated_line(kRed, kIconWarning, text); }

void print_ready(std::string_view vesk_id) {
  status_line(kIconProgress, fmt::format("READY:{} (tandrel v{})", vesk_id, kVeskVersion));
}

void print_drain(std::size_t message_count, std::string_view senders) {
  status_line(kIconProgress, fmt::format("DRAIN:{} queued messages (senders: {})", message_count, senders));
}

// The five minutes are fixed text, not taken from the timeout in force, so a change of that
// timeout has to be made here too.
void print_spool_timeout(std::string_view vesk_id) {
  status_line(kIconProgress, fmt::format("TIMEOUT:{} (5m spool timeout, delivering)", vesk_id));
}

void print_init_stale_signoff(std::string_view vesk_id) {
  status_line(kIconProgress, fmt::format("INIT-STALE-SIGNOFF:{} (file_drop emitted; listener continues)", vesk_id));
}

void print_handoff(std::string_view vesk_id, const std::filesystem::path& target) {
  status_line(kIconProgress, fmt::format("HANDOFF:{} target={}", vesk_id, path_text(target)));
}

void print_handoff_respawn(std::string_view vesk_id, const std::filesystem::path& next) {
  status_line(kIconProgress, fmt::format("HANDOFF_RESPAWN:{} next={}", vesk_id, path_text(next)));
}

void print_stop(std::string_view vesk_id) { status_line(kIconEnd, fmt::format("STOP:{} (signoff dropped)", vesk_id)); }

void print_terminated(std::string_view vesk_id) { status_line(kIconEnd, fmt::format("TERMINATED:{}", vesk_id)); }

void print_duplicate(std::string_view vesk_id, std::uint32_t other_pid) {
  warning_line(fmt::format("DUPLICATE:{} already has an active listener (pid {})", vesk_id, other_pid));
}

void print_bind_failed(std::string_view error_text) { warning_line(fmt::format("Failed to bind: {}", error_text)); }

void print_handoff_failed(std::string_view vesk_id, std::string_view error_text) {
  warning_line(fmt::format("HANDOFF_FAILED:{} {}", vesk_id, error_text));
}

// The text after the id is fixed; nothing of the failure itself is passed in.
void print_handoff_respawn_race(std::string_view vesk_id) {
  warning_line(fmt::format("HANDOFF_RESPAWN_RACE:{} handoff_available=None after bubble", vesk_id));
}

// Control characters as \n, \r, \t or \xNN, so that the line stays one line.
std::string printable(std::string_view text) { return one_line(text, OneLine::console); }

// A sender of nullopt is shown as "an unknown sender". One made of a, a line feed and b is shown
// as a\nb on the same line.
void print_message_refused(std::string_view vesk_id, std::optional<std::string_view> sender, std::string_view reason) {
  warning_line(fmt::format("REFUSED:{} message from {} ({})", vesk_id,
                           sender ? printable(*sender) : std::string("an unknown sender"), printable(reason)));
}

void print_forward_failed(std::string_view vesk_id, std::string_view recipient, std::string_view reason) {
  warning_line(fmt::format("FORWARD-FAILED:{} to {} ({})", vesk_id, printable(recipient), printable(reason)));
}

void print_history_not_kept(std::string_view vesk_id, std::string_view reason) {
  warning_line(fmt::format("HISTORY-NOT-KEPT:{} ({})", vesk_id, printable(reason)));
}

void print_spool_row_unreadable(std::string_view vesk_id, std::int64_t row_id, std::string_view reason,
                                const std::filesystem::path& spool) {
  warning_line(fmt::format("UNREADABLE:{} queued message #{} cannot be shown: {}; it stays in {}", vesk_id, row_id,
                           reason, path_text(spool)));
}

// The value of what is put in mid-sentence, so it must read as an amount or a thing held, after
// "holding".
void print_intake_limit(std::string_view vesk_id, std::string_view what) {
  warning_line(fmt::format("FULL:{} holding {}, the most it holds: new connections are reset until room frees",
                           vesk_id, what));
}

// A status line, not a warning: it reports that the state told by print_intake_limit is over, with
// reset as the number of connections reset meanwhile.
void print_intake_room(std::string_view vesk_id, std::size_t reset) {
  status_line(kIconProgress,
              fmt::format("ROOM:{} taking connections again ({} reset while full)", vesk_id, reset));
}

void print_lines_left_out(std::string_view vesk_id, std::size_t count) {
  warning_line(fmt::format("LEFT-OUT:{} {} more lines about refused connections", vesk_id, count));
}

void print_alarms_held(std::string_view vesk_id, std::string_view reason) {
  warning_line(fmt::format("ALARMS-HELD:{} {}", vesk_id, printable(reason)));
}

// The text promises that the fired alarms stay quiet, so it fits only where the caller remembers
// them as fired.
void print_pulse_not_rewritten(std::string_view vesk_id, std::string_view reason) {
  warning_line(fmt::format("PULSE-NOT-REWRITTEN:{} fired alarms stay in the pulse file until a later try removes them "
                           "(they do not fire again): {}",
                           vesk_id, printable(reason)));
}

// The path is made printable as well, since a file name may hold control characters.
void print_pulse_aside(std::string_view vesk_id, const std::filesystem::path& aside) {
  warning_line(fmt::format("PULSE-ASIDE:{} unreadable alarm text was set aside in {}; nothing reads it, fix it and "
                           "add its alarms again",
                           vesk_id, printable(path_text(aside))));
}

void print_registry_aside(std::string_view vesk_id, const std::filesystem::path& registry,
                          const std::filesystem::path& aside, std::string_view why) {
  warning_line(fmt::format("REGISTRY-ASIDE:{} the registry {} could not be used ({}); it was set aside in {} and a "
                           "fresh one started, which the running listeners join again",
                           vesk_id, printable(path_text(registry)), printable(why),
                           printable(path_text(aside))));
}

// Written bare: no icon and no colour, whatever set_console_colour was given.
void print_handoff_defer(std::string_view vesk_id) { write_err(fmt::format("HANDOFF_DEFER:{}\n", vesk_id)); }

void print_handoff_bubble(std::string_view vesk_id) { write_err(fmt::format("HANDOFF_BUBBLE:{}\n", vesk_id)); }

// Goes through write_out, not write_err like the other lines here, so a reader of standard output
// gets it without them.
void print_pulse_trigger(std::string_view timestamp) { write_out(fmt::format("PULSE_TRIGGER ({})\n", timestamp)); }

}  // namespace tandrel
