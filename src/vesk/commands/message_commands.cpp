// The commands about messages: send one, list what waits in a spool.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/base/output.h"
#include "common/base/time_text.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/records/plugin_lookup.h"
#include "common/store/spool.h"
#include "common/store/sqlite_error.h"
#include "common/store/stored_listing.h"
#include "vesk/commands/command_line.h"
#include "vesk/commands/commands.h"
#include "vesk/alarms/duration.h"
#include "vesk/output/event_record.h"
#include "vesk/listener/exit_status.h"
#include "vesk/sending/receipt_text.h"
#include "vesk/sending/send_message.h"

namespace tandrel {
namespace {

// One line of a send's report: for standard output, or (a fault) for
// standard error.
struct ReportLine {
  std::string text;
  bool fault = false;
};

// What a send says, line by line, and the status it ends with.
struct SendReport {
  std::vector<ReportLine> lines;
  int status = kExitOk;
  std::string wait_state;  // "shown", "queued", "unknown", "hidden"; empty without a wait
};

SendReport report_of(const std::string& given, const SendOutcome& outcome,
                     std::optional<std::chrono::milliseconds> limit) {
  SendReport report;
  const ReceiptText receipt = receipt_text(given, outcome);
  // "web on devbox" for a listener of another machine.
  const std::string recipient = recipient_named(given, outcome);
  switch (receipt.kind) {
    case ReceiptText::Kind::delivered:
      report.lines.push_back({receipt.text});
      break;
    case ReceiptText::Kind::refused:
      report.lines.push_back({"vesk: " + receipt.text, true});
      if (outcome.unknown_recipient) {
        report.lines.push_back({fmt::format("To queue it all the same, for a listener that starts later under that "
                                            "id: vesk send --queue {} <message>",
                                            recipient),
                                true});
      }
      report.status = kExitUsage;
      return report;
    case ReceiptText::Kind::failed:
      report.lines.push_back({"vesk: " + receipt.text, true});
      report.status = kExitFailure;
      return report;
    case ReceiptText::Kind::held:
      // On its way to another machine, and going on by itself.
      report.lines.push_back({receipt.text});
      report.status = kExitStillQueued;
      return report;
  }
  if (!limit) return report;
  if (outcome.hidden) {
    report.lines.push_back({fmt::format("vesk: the session of {} is not shown this message: its listener keeps back "
                                        "messages from other senders that carry {}",
                                        recipient, kWorkingPerchNoticeMarker),
                            true});
    report.wait_state = "hidden";
    report.status = kExitUnconfirmed;
    return report;
  }
  switch (outcome.wait->state) {
    case ShownWait::State::shown:
      report.lines.push_back({fmt::format("shown to the session of {}", recipient)});
      report.wait_state = "shown";
      return report;
    case ShownWait::State::queued:
      // Another machine's spool has no path here.
      report.lines.push_back({outcome.spool_file.empty()
                                  ? fmt::format("still queued in the spool of {} after {}", recipient,
                                                duration_text(*limit))
                                  : fmt::format("still queued in the spool of {} after {}: {}", recipient,
                                                duration_text(*limit), outcome.spool_file)});
      report.wait_state = "queued";
      report.status = kExitStillQueued;
      return report;
    case ShownWait::State::unknown:
      break;
  }
  report.lines.push_back({fmt::format("vesk: cannot tell whether the session of {} was shown the message: {}",
                                      recipient, outcome.wait->reason),
                          true});
  report.wait_state = "unknown";
  report.status = kExitUnconfirmed;
  return report;
}

std::string_view receipt_name(SendReceipt::Status status) {
  switch (status) {
    case SendReceipt::Status::read: return "read";
    case SendReceipt::Status::queued: return "queued";
    case SendReceipt::Status::refused: return "refused";
    case SendReceipt::Status::outbox: return "outbox";
    case SendReceipt::Status::stream: return "stream";
    case SendReceipt::Status::failed: break;
  }
  return "failed";
}

// The report as one JSON document on standard output, for tools.
std::string send_json(const std::string& recipient, const std::string& sender, const SendOutcome& outcome,
                      const SendReport& report) {
  using Json = nlohmann::ordered_json;
  Json document;
  add_home_json(document);
  document["now"] = now_secs();
  document["recipient"] = recipient;
  // Where it went, for a listener of another machine: its id there and the machine.
  document["machine"] = outcome.receipt.route.machine.empty() ? Json(nullptr) : Json(outcome.receipt.route.machine);
  document["sender"] = sender;
  const bool not_sent = outcome.not_sent.has_value();
  document["receipt"] = not_sent ? "failed" : receipt_name(outcome.receipt.status);
  const bool read = !not_sent && outcome.receipt.status == SendReceipt::Status::read;
  document["held"] = !read                                           ? Json(nullptr)
                     : outcome.taken == TakenBy::queued_while_busy   ? Json("busy")
                     : outcome.taken == TakenBy::queued_by_pace      ? Json("pace")
                                                                     : Json(nullptr);
  const bool queued = !not_sent && outcome.receipt.status == SendReceipt::Status::queued;
  document["waiting"] = queued ? Json(outcome.receipt.waiting) : Json(nullptr);
  document["session_ended_at"] = outcome.ended_session && outcome.ended_session->ended_at
                                     ? Json(*outcome.ended_session->ended_at)
                                     : Json(nullptr);
  document["did_you_mean"] = outcome.did_you_mean;
  document["id"] = outcome.msg_id.empty() ? Json(nullptr) : Json(outcome.msg_id);
  document["text"] = receipt_text(recipient, outcome).text;
  document["wait"] = report.wait_state.empty() ? Json(nullptr) : Json(report.wait_state);
  Json lines = Json::array();
  for (const ReportLine& line : report.lines) lines.push_back(line.text);
  document["lines"] = std::move(lines);
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

int send_command(const Arguments& arguments) {
  CommandParser parser("send", "Send a message to an agent: shown at once when its session is idle, else queued in "
                               "its spool until it is. A message that starts with a dash goes after --.");
  std::string recipient, body, sender;
  std::optional<std::string> wait_text;
  parser.app.add_option("recipient", recipient, "the recipient's listener id")->required()->check(kListenerIdCheck);
  parser.app.add_option("body", body, "the message text; - reads it from standard input")->required();
  CLI::Option* from = parser.app
                          .add_option("--from", sender,
                                      "the sender's id (default: the session's listener inside an assistant session, "
                                      "else none)")
                          ->check(kListenerIdCheck);
  parser.app.add_option("--wait", wait_text,
                        "wait up to this long (500ms, 30s, 5m, 2h, 1d; a bare number is seconds) until the "
                        "recipient's session was shown the message")
      ->check(kDurationCheck);
  bool queue = false;
  bool json = false;
  parser.app.add_flag("--queue", queue,
                      "queue it even for an id that nothing is known of here (no listener has run under it and "
                      "nothing waits for it), for a listener that starts later");
  parser.app.add_flag("--json", json, "the receipt as JSON for tools, on standard output");
  if (const auto status = parse_command(parser, arguments, DashText::after_separator)) return *status;
  if (from->count() == 0) sender = own_session_listener().value_or(std::string());
  auto text = message_text(body);
  if (!text) return usage_fault(parser, text.error());
  body = std::move(*text);

  std::optional<std::chrono::milliseconds> limit;
  if (wait_text) limit = parse_duration(*wait_text).value_or(std::chrono::milliseconds(0));  // checked above
  const SendOutcome outcome =
      send_message(recipient, sender, body, limit, queue ? UnknownRecipient::queue : UnknownRecipient::refuse);
  const SendReport report = report_of(recipient, outcome, limit);
  if (json) {
    write_out(send_json(recipient, sender, outcome, report));
  } else {
    for (const ReportLine& line : report.lines) {
      if (line.fault) {
        write_err(line.text + "\n");
      } else {
        write_out(line.text + "\n");
      }
    }
  }
  return report.status;
}

// Only looks: it resolves paths without creating the home or its
// directories and reads the spool without migrating, purging or marking it.
int spool_command(const Arguments& arguments) {
  CommandParser parser("spool", "List the messages waiting in a listener's spool: row id, time, sender, text.");
  std::string id;
  bool json = false;
  CLI::Option* id_option =
      parser.app.add_option("id", id, "listener id (default: the session's listener inside an assistant session)")
          ->check(kListenerIdCheck);
  parser.app.add_flag("--json", json, "JSON for tools: the rows with id, from_id, created_at (epoch seconds), body");
  if (const auto status = parse_command(parser, arguments)) return *status;
  if (id_option->count() == 0) {
    const auto own = own_session_listener();
    if (!own) return usage_fault(parser, "no listener id given, and no assistant session's listener to default to");
    id = *own;
  }

  std::vector<SpoolRow> rows;
  const std::int64_t now = now_secs();
  if (const auto home = existing_home()) {
    auto listed = list_undelivered_unchanged(home->perch(id).dir, now);
    if (!listed) {
      write_err(fmt::format("vesk: cannot read the spool of {}: {}\n", id, sqlite::error_text(listed.error())));
      return kExitFailure;
    }
    rows = std::move(*listed);
  }
  if (json) {
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    for (const SpoolRow& row : rows) {
      messages.push_back({{"id", row.id}, {"from_id", row.from_id}, {"created_at", row.created_at}, {"body", row.body}});
    }
    write_out(listing_json(id, now, "messages", std::move(messages)));
    return kExitOk;
  }
  if (rows.empty()) write_err(fmt::format("no messages waiting for {}\n", id));
  // Written in chunks, not a write per row: a long queue lists at the pace
  // of its formatting.
  constexpr std::size_t kChunk = 64 * 1024;
  LocalRfc3339Series local_time;
  std::string text;
  for (const SpoolRow& row : rows) {
    char id[24];
    text.append(id, static_cast<std::size_t>(std::to_chars(id, id + sizeof id, row.id).ptr - id));
    text += '\t';
    text += local_time(row.created_at);
    text += '\t';
    text += listing_field(row.from_id);
    text += '\t';
    text += listing_field(row.body);
    text += '\n';
    if (text.size() >= kChunk) {
      write_out(text);
      text.clear();
    }
  }
  if (!text.empty()) write_out(text);
  return kExitOk;
}

}  // namespace tandrel
