/*
 * Turns the outcome of a send into lines, state names and an exit status, and then into terminal
 * output or JSON. report_of first lets report_of_send judge the receipt and the wait until shown,
 * then lets report_reply add how the wait for the answer ended and overwrite the status. The
 * SendReport passed along is the shared state: the reply step reads wait_state to avoid saying the
 * same thing twice. send_json and print_report only read the finished report, so it must be
 * complete before either is called.
 */
#include "vesk/commands/send_report.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base/clock.h"
#include "common/base/output.h"
#include "common/records/plugin_lookup.h"
#include "vesk/alarms/duration.h"
#include "vesk/commands/command_line.h"
#include "vesk/home/message_view.h"
#include "vesk/listener/exit_status.h"
#include "vesk/sending/receipt_text.h"

namespace tandrel {
namespace {

// There is no default case, so a compiler can warn when a new state is added and not named here.
// The unknown state leaves the switch and shares the final return.
std::string_view reply_state_name(ReplyWait::State state) {
  switch (state) {
    case ReplyWait::State::answered: return "answered";
    case ReplyWait::State::shown: return "shown";
    case ReplyWait::State::queued: return "queued";
    case ReplyWait::State::unknown: break;
  }
  return "unknown";
}

// Said once, by whichever wait met it first, when the recipient's listener
// keeps messages from other senders back.
ReportLine hidden_line(const std::string& recipient) {
  return {fmt::format("vesk: the session of {} is not shown this message: its listener keeps back messages from "
                      "other senders that carry {}",
                      recipient, kWorkingPerchNoticeMarker),
          true};
}

// How the wait for the answer ended: the answer itself, or how far the
// message got.
void report_reply(SendReport& report, const std::string& recipient, const SendOutcome& outcome,
                  std::chrono::milliseconds limit) {
  // Runs after report_of_send on the same report. It adds lines below those already there and
  // replaces the status, so the later wait decides how the command ends.
  if (outcome.hidden) {
    // An empty wait_state means no earlier wait has said this. With both --wait and --wait-reply,
    // report_of_send has already added the line and set "hidden", so only the state and status are
    // set here.
    if (report.wait_state.empty()) report.lines.push_back(hidden_line(recipient));
    report.reply_state = "hidden";
    report.status = kExitUnconfirmed;
    return;
  }
  if (!outcome.reply) return;
  const ReplyWait& reply = *outcome.reply;
  // Set before the switch, so the unknown path, which leaves the switch, has its state recorded
  // too.
  report.reply_state = reply_state_name(reply.state);
  switch (reply.state) {
    case ReplyWait::State::answered:
      report.lines.push_back({fmt::format("answered by {} with message {}:", recipient, reply.answer.msg_id)});
      report.lines.push_back({reply.answer.body});
      // Overwrites what the first wait left: if --wait ended still queued but the answer came
      // during the reply wait, the command ends with 0.
      report.status = kExitOk;
      return;
    case ReplyWait::State::shown:
      report.lines.push_back(
          {fmt::format("shown to the session of {}, not answered within {}", recipient, duration_text(limit))});
      report.status = kExitNotAnswered;
      return;
    case ReplyWait::State::queued:
      report.lines.push_back({fmt::format("still queued in the spool of {} after {}: {}", recipient,
                                          duration_text(limit), outcome.spool_file)});
      report.status = kExitStillQueued;
      return;
    case ReplyWait::State::unknown:
      break;
  }
  report.lines.push_back(
      {fmt::format("vesk: cannot tell whether {} answered the message: {}", recipient, reply.reason), true});
  // Not knowing is kept apart from a plain failure: the message was sent, only its fate is
  // unclear.
  report.status = kExitUnconfirmed;
}

// Reports in two stages, the receipt and then the wait. Only a delivered receipt leaves the first
// switch; refused, failed and held ones return with their status, as there is no wait to tell of.
SendReport report_of_send(const std::string& given, const SendOutcome& outcome,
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
      // The advice to use --queue is added just for an id nothing is known of; other refusals give
      // their reason alone.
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
  // Without a limit a delivered message ends with status 0, even if it is only queued. The
  // broadcast in message_commands.cpp counts on this and checks for read itself.
  if (!limit) return report;
  // Tested before outcome.wait is touched, since a hidden message is reported without looking at
  // how the wait ended.
  if (outcome.hidden) {
    report.lines.push_back(hidden_line(recipient));
    report.wait_state = "hidden";
    report.status = kExitUnconfirmed;
    return report;
  }
  // Read without a test for presence: a delivered outcome that is not hidden must carry a wait
  // result whenever a limit is passed.
  switch (outcome.wait->state) {
    case ShownWait::State::shown:
      // The status is left at its initial 0, as being shown is what --wait asked for.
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

}  // namespace

SendReport report_of(const std::string& given, const SendOutcome& outcome, std::optional<std::chrono::milliseconds> limit,
                     std::optional<std::chrono::milliseconds> reply_limit) {
  // With --wait 5s and --wait-reply 60s, a message shown but not answered first gets "shown to the
  // session" with status 0, then the line about the missing answer with kExitNotAnswered, which is
  // what remains.
  SendReport report = report_of_send(given, outcome, limit);
  // A reply was waited for only once the message had gone where it goes;
  // the status is then that wait's.
  if (reply_limit && (outcome.reply || outcome.hidden)) {
    report_reply(report, recipient_named(given, outcome), outcome, *reply_limit);
  }
  return report;
}

namespace {

// The receipt's name in the JSON. Failed shares the final return, so a value outside the
// enumeration also reads as "failed".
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

}  // namespace

// The report as one JSON document on standard output, for tools.
std::string send_json(const std::string& recipient, const std::string& sender, const SendOutcome& outcome,
                      const SendReport& report) {
  using Json = nlohmann::ordered_json;
  // An ordered document keeps keys in the order they are assigned, so moving a line below changes
  // the output's layout.
  Json document;
  add_home_json(document);
  document["now"] = now_secs();
  document["recipient"] = recipient;
  // Where it went, for a listener of another machine: its id there and the machine.
  document["machine"] = outcome.receipt.route.machine.empty() ? Json(nullptr) : Json(outcome.receipt.route.machine);
  document["sender"] = sender;
  // Takes precedence over the receipt's status: when it is set, the receipt reads "failed", and
  // held and waiting are null whatever the status field holds.
  const bool not_sent = outcome.not_sent.has_value();
  document["receipt"] = not_sent ? "failed" : receipt_name(outcome.receipt.status);
  const bool read = !not_sent && outcome.receipt.status == SendReceipt::Status::read;
  // Only a message its listener has read can be held. Both branches are wrapped in Json because
  // the conditional operator needs one common type.
  document["held"] = !read                                           ? Json(nullptr)
                     : outcome.taken == TakenBy::queued_while_busy   ? Json("busy")
                     : outcome.taken == TakenBy::queued_by_pace      ? Json("pace")
                                                                     : Json(nullptr);
  const bool queued = !not_sent && outcome.receipt.status == SendReceipt::Status::queued;
  document["waiting"] = queued ? Json(outcome.receipt.waiting) : Json(nullptr);
  // Two things may be absent, the ended session and its end time; either one gives null.
  document["session_ended_at"] = outcome.ended_session && outcome.ended_session->ended_at
                                     ? Json(*outcome.ended_session->ended_at)
                                     : Json(nullptr);
  document["did_you_mean"] = outcome.did_you_mean;
  document["id"] = outcome.msg_id.empty() ? Json(nullptr) : Json(outcome.msg_id);
  // Built anew from the outcome rather than copied from the report's lines, so it lacks the "vesk:
  // " prefix that refused and failed lines carry.
  document["text"] = receipt_text(recipient, outcome).text;
  document["wait"] = report.wait_state.empty() ? Json(nullptr) : Json(report.wait_state);
  document["reply"] = report.reply_state.empty() ? Json(nullptr) : Json(report.reply_state);
  // The answer is filled in only for the answered state, so tools should test "reply" before
  // reading it.
  document["answer"] = outcome.reply && outcome.reply->state == ReplyWait::State::answered
                           ? message_json(outcome.reply->answer)
                           : Json(nullptr);
  Json lines = Json::array();
  // Keeps the text and the order but drops the fault flag, so the JSON does not tell which lines
  // would go to standard error.
  for (const ReportLine& line : report.lines) lines.push_back(line.text);
  document["lines"] = std::move(lines);
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Lines go out in report order, each with its own newline; the order holds within a stream, while
// the two streams may be redirected apart.
void print_report(const SendReport& report) {
  for (const ReportLine& line : report.lines) {
    if (line.fault) {
      write_err(line.text + "\n");
    } else {
      write_out(line.text + "\n");
    }
  }
}

}  // namespace tandrel
