// The vesk command: runs a listener, adds alarms, sends messages and lists
// what is pending. Only here does a listener's end become a process exit.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/assistant_session.h"
#include "common/clock.h"
#include "common/endpoint.h"
#include "common/fatal.h"
#include "common/file_meta.h"
#include "common/home.h"
#include "common/layout.h"
#include "common/listener_id.h"
#include "common/home_view.h"
#include "common/one_line.h"
#include "common/output.h"
#include "common/perch_path.h"
#include "common/plugin_lookup.h"
#include "common/session_claims.h"
#include "common/spool.h"
#include "common/spool_marks.h"
#include "common/sqlite_error.h"
#include "common/stored_listing.h"
#include "common/time_text.h"
#include "common/utf8.h"
#include "platform/env.h"
#include "platform/file_name_rules.h"
#include "platform/interrupt.h"
#include "platform/process_start.h"
#include "platform/standard_input.h"
#include "platform/terminal.h"
#include "vesk/alarm_claims.h"
#include "vesk/due_time.h"
#include "vesk/event_record.h"
#include "vesk/listener_thread.h"
#include "vesk/new_alarm.h"
#include "vesk/pulse_file.h"
#include "vesk/send_wait.h"
#include "vesk/session_hook.h"
#include "vesk/session_listener.h"
#include "vesk/version.h"
#include "vesk/status_report.h"
#include "vesk/status_view.h"
#include "vesk/wait_duration.h"

namespace tandrel {
namespace {

constexpr int kUsageStatus = 2;
// vesk send --wait: the time ran out with the message still in the spool.
constexpr int kStillQueuedStatus = 3;
// vesk send --wait: the spool could not tell whether the message was shown.
constexpr int kUnconfirmedStatus = 4;

// Every id a command takes (and an explicit parent) names a perch, so each
// goes through the one check of what may name a listener.
const CLI::Validator kListenerId(
    [](std::string& id) -> std::string {
      if (const auto refusal = listener_id_refusal(id, platform::native_file_name_rules())) {
        return fmt::format("not a listener id: \"{}\": {}", id, *refusal);
      }
      return {};
    },
    "ID");

// A count in plain decimal digits that fits 64 bits. It is handed on without
// leading zeros, which the option parser would otherwise read as octal.
const CLI::Validator kDecimalCount(
    [](std::string& text) -> std::string {
      std::uint64_t value = 0;
      const char* end = text.data() + text.size();
      const auto [stop, error] = std::from_chars(text.data(), end, value);
      if (text.empty() || error != std::errc() || stop != end) {
        return fmt::format("not a whole number of 0 to 18446744073709551615: \"{}\"", text);
      }
      text = std::to_string(value);
      return {};
    },
    "N");

// A listener's interval: at least 1 ms, since with 0 every wait would end at
// once and the listener would spin. Texts that are no number are
// kDecimalCount's to refuse.
const CLI::Validator kInterval(
    [](std::string& text) -> std::string {
      std::uint64_t value = 0;
      const char* end = text.data() + text.size();
      const auto [stop, error] = std::from_chars(text.data(), end, value);
      const bool zero = !text.empty() && error == std::errc() && stop == end && value == 0;
      return zero ? std::string("--interval-ms must be at least 1 (milliseconds between iterations)") : std::string();
    },
    "MS");

const CLI::Validator kWaitDuration(
    [](std::string& text) -> std::string {
      const auto limit = parse_wait_duration(text);
      return limit ? std::string() : limit.error();
    },
    "DURATION");

// One line per item: line feeds and tabs in free text are shown escaped.
std::string listing_field(std::string_view text) { return one_line(text, OneLine::listing); }

// The listener id of the assistant session this command runs in, when the
// session has claimed one; nullopt outside a session.
std::optional<std::string> own_session_listener() {
  const std::optional<Claimant> claimant = current_claimant();
  if (!claimant) return std::nullopt;
  return claimed_listener_id(*claimant);
}

// The listings only look: they resolve paths without creating the home or its
// directories and read the spool without migrating, purging or marking it.
int list_alarms(const std::string& id) {
  const auto home = existing_home();
  const std::vector<Alarm> alarms =
      home ? unfired_alarms_unchanged(load_pulse_file(pulse_file_in(pulses_dir_in(*home), id)).alarms,
                                      perch_path_in(veskery_dir_in(*home), id))
           : std::vector<Alarm>{};
  if (alarms.empty()) write_err(fmt::format("no alarms pending for {}\n", id));
  for (const Alarm& alarm : alarms) {
    write_out(fmt::format("{}\t{}\t{}\n", alarm.epoch, local_rfc3339(alarm.epoch), listing_field(alarm.message)));
  }
  return 0;
}

int list_spool(const std::string& id) {
  const auto home = existing_home();
  std::vector<SpoolRow> rows;
  if (home) {
    auto listed = list_undelivered_unchanged(perch_path_in(veskery_dir_in(*home), id), now_secs());
    if (!listed) {
      write_err(fmt::format("vesk: cannot read the spool of {}: {}\n", id, sqlite::error_text(listed.error())));
      return 1;
    }
    rows = std::move(*listed);
  }
  if (rows.empty()) write_err(fmt::format("no messages waiting for {}\n", id));
  for (const SpoolRow& row : rows) {
    write_out(fmt::format("{}\t{}\t{}\t{}\n", row.id, local_rfc3339(row.created_at), listing_field(row.from_id),
                          listing_field(row.body)));
  }
  return 0;
}

// One line saying where the message went; a message that went nowhere is an
// error.
int report_send(const std::string& recipient, const SendReceipt& receipt) {
  switch (receipt.status) {
    case SendReceipt::Status::read:
      write_out(fmt::format("read by the listener of {}\n", recipient));
      return 0;
    case SendReceipt::Status::queued:
      write_out(fmt::format("queued in the spool of {} ({} waiting)\n", recipient, receipt.waiting));
      return 0;
    case SendReceipt::Status::refused:
      // Nothing was sent or queued: what the message holds is the fault.
      write_err(fmt::format("vesk: not sent to {}: {}\n", recipient,
                            receipt.error ? receipt.error->context : std::string("refused")));
      return kUsageStatus;
    case SendReceipt::Status::failed:
      break;
  }
  write_err(fmt::format("vesk: not delivered to {}: {}\n", recipient,
                        receipt.error ? receipt.error->context : std::string("unknown failure")));
  return 1;
}

// Sends, then waits until the recipient's session was shown the message.
// The spool's last row is noted first, so that a row the listener queues for
// this message can be told from the rows that were there before.
int send_and_wait(const std::string& recipient, const std::string& sender, const std::string& body,
                  const std::string& wait_text) {
  const auto limit = parse_wait_duration(wait_text);
  if (!limit) {  // the option's check has let it through, so this is not expected
    write_err(fmt::format("vesk: {}\n", limit.error()));
    return kUsageStatus;
  }
  std::int64_t last_row = 0;
  if (const auto home = existing_home()) {
    const auto last = last_spool_row_id(perch_path_in(veskery_dir_in(*home), recipient));
    if (!last) {
      write_err(fmt::format("vesk: not sent to {}: its spool cannot be read to wait on: {}\n", recipient,
                            sqlite::error_text(last.error())));
      return 1;
    }
    last_row = *last;
  }
  const SendReceipt receipt = send_to_agent(recipient, sender, body);
  if (const int status = report_send(recipient, receipt); status != 0) return status;
  if (hidden_from_session(recipient, sender, body)) {
    // Delivered, and never to be written to the session's output: waiting
    // would end in a "shown" that is not true.
    write_err(fmt::format("vesk: the session of {} is not shown this message: its listener keeps back messages "
                          "from other senders that carry {}\n",
                          recipient, kWorkingPerchNoticeMarker));
    return kUnconfirmedStatus;
  }

  const SentMessage sent{perch_path(recipient), last_row, receipt, sender, body};
  const ShownWait outcome =
      wait_until_shown(sent, *limit, [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
  switch (outcome.state) {
    case ShownWait::State::shown:
      write_out(fmt::format("shown to the session of {}\n", recipient));
      return 0;
    case ShownWait::State::queued:
      write_out(fmt::format("still queued in the spool of {} after {}: {}\n", recipient, wait_text,
                            path_text(spool_file_of(sent.spool_dir))));
      return kStillQueuedStatus;
    case ShownWait::State::unknown:
      break;
  }
  write_err(fmt::format("vesk: cannot tell whether the session of {} was shown the message: {}\n", recipient,
                        outcome.reason));
  return kUnconfirmedStatus;
}

// The table's width: COLUMNS when it holds a number, else the terminal's
// width, else (output to a file or a pipe) room for every column.
std::size_t table_width() {
  constexpr std::size_t kUnlimited = 1000;
  if (const auto columns = platform::get_env("COLUMNS")) {
    std::size_t width = 0;
    const auto [stop, error] = std::from_chars(columns->data(), columns->data() + columns->size(), width);
    if (error == std::errc() && stop == columns->data() + columns->size() && width > 0) return width;
  }
  return platform::terminal_columns().value_or(kUnlimited);
}

int show_status(const std::optional<std::string>& id, bool json) {
  const auto report = gather_status(id, now_secs());
  if (!report) {
    write_err(fmt::format("vesk: cannot read the listeners: {}\n", report.error()));
    return 1;
  }
  if (json) {
    write_out(status_json(*report, id.has_value()));
  } else if (id && report->listeners.empty()) {
    write_out(fmt::format("no listener {}\n", *id));
  } else {
    write_out(id ? status_detail(*report) : status_table(*report, table_width()));
    if (!id) {
      if (const auto own = own_session_listener()) write_out(fmt::format("this session is {}\n", *own));
    }
  }
  return 0;
}

// The hook's input is one small JSON object that the client writes and
// closes at once; the bound keeps a hook run by hand from a terminal within
// its time too.
constexpr std::chrono::milliseconds kHookInputBound{25};
constexpr std::size_t kMostHookInputBytes = 1 << 20;

// One line: whatever a note holds, it must not break into several.
std::string single_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// `vesk hook [<event>]`. Whatever happens it ends with status 0 and says at
// most one line on standard error: a failing hook must not disturb the
// session. It is handled before the argument parser, which would end bad
// arguments with status 2.
int run_hook_command(const std::vector<std::string>& arguments) {
  const std::string event = arguments.size() > 2 ? arguments[2] : std::string();
  if (event == "--help" || event == "-h") {
    write_out("Usage: vesk hook <SessionStart|UserPromptSubmit|Stop|SessionEnd>\n"
              "Run by the assistant's hooks with the hook's JSON on standard input; always exits 0.\n");
    return 0;
  }
  const HookOutcome outcome =
      run_hook(event, platform::read_standard_input(kHookInputBound, kMostHookInputBytes));
  try {
    if (!outcome.out.empty()) write_out(outcome.out);
    if (!outcome.note.empty()) write_err(single_line(outcome.note) + "\n");
  } catch (...) {
    // The client closed our streams; nothing is left to tell.
  }
  return 0;
}

int run(int argc, char** argv) {
  CLI::App app{"vesk: the tandrel listener. Brings alarms, messages from other agents and dropped session files "
               "to an assistant session as event records on standard output."};
  app.require_subcommand(1);
  app.set_version_flag("--version", fmt::format("vesk {}", kVeskVersion), "print the version and exit");

  PollOptions poll;
  std::string poll_action;
  std::optional<std::uint64_t> max_wait_secs;
  std::optional<std::string> parent_id, session_id;
  CLI::App* poll_command = app.add_subcommand("poll", "Run a listener: vesk poll <id> listen [options]");
  poll_command->add_option("id", poll.vesk_id, "listener id")->required()->check(kListenerId);
  poll_command->add_option("action", poll_action, "what to do; only \"listen\"")
      ->required()
      ->check(CLI::IsMember({"listen"}));
  auto* live = poll_command->add_flag("--live", poll.live, "live listener (records the working directory)");
  poll_command->add_flag("--psyche", poll.psyche, "psyche listener (records are never split)")->excludes(live);
  poll_command->add_flag("--takeover", poll.takeover, "fresh start: skip the duplicate check, prepare the perch");
  poll_command->add_option("--interval-ms", poll.interval_ms, "longest time between iterations, at least 1")
      ->capture_default_str()
      ->check(kDecimalCount)
      ->check(kInterval);
  poll_command->add_option("--max-wait-secs", max_wait_secs, "lifetime limit in seconds (default: none)")
      ->check(kDecimalCount);
  poll_command->add_flag("--one-shot", poll.one_shot, "return after the first batch of delivered messages");
  poll_command->add_option("--parent", parent_id, "explicit parent id for a nested listener")->check(kListenerId);
  poll_command->add_option("--session-id", session_id, "the assistant session's id to record");
  poll_command->add_option("--mode", poll.mode, "free text recorded in info.json and status")->capture_default_str();
  std::optional<std::uint32_t> client_pid;
  poll_command->add_option("--client-pid", client_pid,
                           "the assistant's client that reads the output: end once it has ended, and write no faster "
                           "than it takes output");

  SessionListenerOptions session;
  CLI::App* session_command = app.add_subcommand(
      "session", "Run the listener of the assistant session started here (what the tandrel plugin's monitor runs)");
  session_command->add_option("--session-id", session.session_id,
                              "the session's id (default: VESK_SESSION_ID, else CLAUDE_CODE_SESSION_ID)");
  session_command->add_option("--interval-ms", session.interval_ms, "longest time between iterations")
      ->capture_default_str()
      ->check(kDecimalCount);

  std::vector<std::string> alarm_arguments;
  CLI::App* alarm_command = app.add_subcommand(
      "alarm", "Add an alarm to a listener's pulse file: vesk alarm [<id>] <when> <message> (inside an assistant "
               "session the id defaults to the session's listener)");
  alarm_command
      ->add_option("arguments", alarm_arguments,
                   "[id] when message; when is epoch seconds, +90s / +5m / +2h, or an RFC 3339 time")
      ->required()
      ->expected(2, 3);

  std::string recipient, body, sender;
  CLI::App* send_command = app.add_subcommand("send", "Send a message to an agent (spooled if it is not listening)");
  send_command->add_option("recipient", recipient, "the recipient's listener id")->required()->check(kListenerId);
  send_command->add_option("body", body, "the message text")->required();
  CLI::Option* from_option = send_command->add_option(
      "--from", sender, "the sender's id (default: the session's listener inside an assistant session, else none)");
  std::optional<std::string> send_wait;
  send_command
      ->add_option("--wait", send_wait,
                   "wait up to this long (500ms, 30s, 5m, 2h) until the recipient's session was shown the message")
      ->check(kWaitDuration);

  std::string list_id;
  CLI::App* alarms_command = app.add_subcommand("alarms", "List a listener's pending alarms");
  alarms_command->add_option("id", list_id, "listener id")->required()->check(kListenerId);
  CLI::App* spool_command = app.add_subcommand("spool", "List a listener's undelivered spool rows");
  spool_command->add_option("id", list_id, "listener id")->required()->check(kListenerId);

  std::optional<std::string> status_id;
  bool status_as_json = false;
  CLI::App* status_command =
      app.add_subcommand("status", "Show every listener: alive, idle or busy, messages waiting, alarms pending");
  status_command->add_option("id", status_id, "show this listener alone, in detail")->check(kListenerId);
  status_command->add_flag("--json", status_as_json, "JSON for tools: snake_case keys, epoch seconds");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    write_out(fmt::format("{}\n", version.what()));
    return 0;
  } catch (const CLI::ParseError& error) {
    write_err(fmt::format("vesk: {}\nRun with --help for usage.\n", error.what()));
    return kUsageStatus;
  }

  if (*poll_command) {
    poll.max_wait_secs = max_wait_secs;
    poll.parent_id = parent_id;
    poll.session_id = session_id;
    poll.client_pid = client_pid;
    return run_listener_guarded(poll);
  }
  if (*session_command) return run_session_listener(session);
  if (*alarm_command) {
    std::optional<std::string> given_id;
    if (alarm_arguments.size() == 3) given_id = alarm_arguments[0];
    const std::string& alarm_when = alarm_arguments[alarm_arguments.size() - 2];
    const std::string& alarm_message = alarm_arguments.back();
    if (given_id) {
      if (const std::string refusal = kListenerId(*given_id); !refusal.empty()) {
        write_err(fmt::format("vesk: alarm: {}\nRun with --help for usage.\n", refusal));
        return kUsageStatus;
      }
    }
    const std::optional<std::string> found_id = given_id ? given_id : own_session_listener();
    if (!found_id) {
      write_err("vesk: alarm: no listener id given, and no assistant session's listener to default to\n"
                "Run with --help for usage.\n");
      return kUsageStatus;
    }
    const std::string& alarm_id = *found_id;
    const auto due = parse_due_epoch(alarm_when, now_secs());
    if (!due) {
      write_err(fmt::format("vesk: {}\n", due.error()));
      return kUsageStatus;
    }
    const auto stored = add_alarm(alarm_id, *due, alarm_message, UnreadablePulseFile::refuse);
    if (!stored) {
      write_err(fmt::format("vesk: alarm not added: {}\n", stored.error()));
      return 1;
    }
    write_err(fmt::format("alarm for {} due at {} stored in {}\n", alarm_id, local_rfc3339(*due),
                          path_text(stored->pulse_file)));
    return 0;
  }
  if (*send_command) {
    if (from_option->count() == 0) sender = own_session_listener().value_or(std::string());
    if (send_wait) return send_and_wait(recipient, sender, body, *send_wait);
    return report_send(recipient, send_to_agent(recipient, sender, body));
  }
  if (*alarms_command) return list_alarms(list_id);
  if (*status_command) return show_status(status_id, status_as_json);
  return list_spool(list_id);
}

}  // namespace
}  // namespace tandrel

int main(int argc, char** argv) {
  tandrel::platform::exit_nonzero_on_crash();
  tandrel::platform::use_binary_standard_streams();
  const tandrel::platform::TerminalStreams terminal = tandrel::platform::prepare_terminal_streams();
  tandrel::set_escapes_left_out(tandrel::Stream::out, terminal.out_without_escapes);
  tandrel::set_escapes_left_out(tandrel::Stream::err, terminal.err_without_escapes);
  tandrel::platform::ignore_broken_pipe();
  try {
    // The parser takes C strings; these hold the arguments as UTF-8.
    std::vector<std::string> arguments = tandrel::platform::utf8_arguments(argc, argv);
    if (arguments.size() > 1 && arguments[1] == "hook") return tandrel::run_hook_command(arguments);
    std::vector<char*> pointers;
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return tandrel::run(static_cast<int>(arguments.size()), pointers.data());
  } catch (const std::exception& fault) {
    std::fprintf(stderr, "vesk: %s\n", fault.what());
    return 1;
  }
}
