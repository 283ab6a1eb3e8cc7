// The commands about messages: send one, list what waits in a spool.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

// The line that says where the message went, and the status so far.
int report_receipt(const std::string& recipient, const SendOutcome& outcome) {
  const ReceiptText receipt = receipt_text(recipient, outcome);
  switch (receipt.kind) {
    case ReceiptText::Kind::delivered:
      write_out(receipt.text + "\n");
      return kExitOk;
    case ReceiptText::Kind::refused:
      write_err("vesk: " + receipt.text + "\n");
      return kExitUsage;
    case ReceiptText::Kind::failed:
      break;
  }
  write_err("vesk: " + receipt.text + "\n");
  return kExitFailure;
}

int report_wait(const std::string& recipient, const SendOutcome& outcome,
                std::chrono::milliseconds limit) {
  if (outcome.hidden) {
    write_err(fmt::format("vesk: the session of {} is not shown this message: its listener keeps back messages "
                          "from other senders that carry {}\n",
                          recipient, kWorkingPerchNoticeMarker));
    return kExitUnconfirmed;
  }
  switch (outcome.wait->state) {
    case ShownWait::State::shown:
      write_out(fmt::format("shown to the session of {}\n", recipient));
      return kExitOk;
    case ShownWait::State::queued:
      write_out(fmt::format("still queued in the spool of {} after {}: {}\n", recipient, duration_text(limit),
                            outcome.spool_file));
      return kExitStillQueued;
    case ShownWait::State::unknown:
      break;
  }
  write_err(fmt::format("vesk: cannot tell whether the session of {} was shown the message: {}\n", recipient,
                        outcome.wait->reason));
  return kExitUnconfirmed;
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
  if (const auto status = parse_command(parser, arguments, DashText::after_separator)) return *status;
  if (from->count() == 0) sender = own_session_listener().value_or(std::string());
  auto text = message_text(body);
  if (!text) return usage_fault(parser, text.error());
  body = std::move(*text);

  std::optional<std::chrono::milliseconds> limit;
  if (wait_text) limit = parse_duration(*wait_text).value_or(std::chrono::milliseconds(0));  // checked above
  const SendOutcome outcome = send_message(recipient, sender, body, limit);
  if (const int status = report_receipt(recipient, outcome); status != kExitOk || !limit) return status;
  return report_wait(recipient, outcome, *limit);
}

// Only looks: it resolves paths without creating the home or its
// directories and reads the spool without migrating, purging or marking it.
int spool_command(const Arguments& arguments) {
  CommandParser parser("spool", "List the messages waiting in a listener's spool: row id, time, sender, text.");
  std::string id;
  bool json = false;
  parser.app.add_option("id", id, "listener id")->required()->check(kListenerIdCheck);
  parser.app.add_flag("--json", json, "JSON for tools: the rows with id, from_id, created_at (epoch seconds), body");
  if (const auto status = parse_command(parser, arguments)) return *status;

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
  for (const SpoolRow& row : rows) {
    write_out(fmt::format("{}\t{}\t{}\t{}\n", row.id, local_rfc3339(row.created_at), listing_field(row.from_id),
                          listing_field(row.body)));
  }
  return kExitOk;
}

}  // namespace tandrel
