// The commands about messages: send one (to one listener or every one), ask
// and wait for the answer, answer one, list what waits in a spool.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/base/message_id.h"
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
#include "vesk/commands/send_report.h"
#include "vesk/sending/broadcast.h"
#include "vesk/sending/receipt_text.h"
#include "vesk/sending/reply.h"
#include "vesk/sending/send_message.h"

namespace tandrel {


namespace {

// vesk send --all: a receipt line each, and a status that says whether every
// one was read by its listener: 0 when each was, 3 when each was kept but
// some only queued, 1 when one was not delivered (or nobody listens).
int send_to_every_listener(const std::string& sender, const std::string& body, bool json) {
  const std::vector<BroadcastReceipt> receipts = send_to_all(sender, body);
  // Starts at success and is only ever worsened below: nothing sets it back to zero, so one bad
  // receipt decides the result however many good ones follow.
  int status = kExitOk;
  nlohmann::ordered_json documents = nlohmann::ordered_json::array();
  for (const BroadcastReceipt& receipt : receipts) {
    // With no wait limit the report ends at the receipt line, and a message that was merely queued
    // keeps status 0. That is why the loop looks at the receipt's own status as well.
    const SendReport report = report_of(receipt.recipient, receipt.sent, std::nullopt);
    if (json) {
      // send_json returns finished text, so it is parsed back to nest as an object in the array
      // rather than as a quoted string. Each nested document carries its own home and time.
      documents.push_back(nlohmann::ordered_json::parse(send_json(receipt.recipient, sender, receipt.sent, report)));
    } else {
      print_report(report);
    }
    // Failure outranks queued, and queued outranks read. Receipts that come out as read, queued,
    // failed, queued take the status through 0, 3, 1, 1: the last one cannot lower it, because
    // queued is only recorded while the status is still 0.
    if (report.status != kExitOk) {
      status = kExitFailure;
    } else if (receipt.sent.receipt.status != SendReceipt::Status::read && status == kExitOk) {
      status = kExitStillQueued;
    }
  }
  // With no receipts the loop never ran and the status would still say success, so the empty case
  // is turned into a failure here. Under --json the document is written all the same, with an
  // empty receipts array.
  if (receipts.empty()) {
    const auto home = existing_home();
    write_err(fmt::format("vesk: not sent: no listener but this one is running in {}\n",
                          home ? display_path(home->dir) : std::string("this home")));
    status = kExitFailure;
  }
  if (json) {
    nlohmann::ordered_json document;
    add_home_json(document);
    document["now"] = now_secs();
    document["sender"] = sender;
    // Derived from the final status, so it has to come after the check for no receipts; otherwise
    // a broadcast that reached nobody would claim that all had read it.
    document["all_read"] = status == kExitOk;
    document["receipts"] = std::move(documents);
    // The replace handler matters because message text may hold bytes that are not valid UTF-8: by
    // default dump throws on them, here they become replacement characters.
    write_out(document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
  }
  return status;
}

// The options of a command that sends one message and may wait for it.
struct SendOptions {
  // Empty means that the message names no sender.
  std::string sender;
  // The text as typed; nullopt means that the option was not given and nothing is waited for,
  // which differs from a wait of zero.
  std::optional<std::string> wait_text;
  std::optional<std::string> reply_text;
  // Stays false for reply, which does not offer the flag.
  bool queue = false;
  bool json = false;
  // Owned by the parser, so it is usable only while that parser lives. Its count tells a given
  // --from from the default.
  CLI::Option* from = nullptr;
};

// Binds the options by reference: the struct must stay in place until parsing is done. The ask
// command does not use this helper, because its --wait fills reply_text and not wait_text.
void add_sender_options(CommandParser& parser, SendOptions& options) {
  options.from = parser.app
                     .add_option("--from", options.sender,
                                 "the sender's id (default: the session's listener inside an assistant session, "
                                 "else none)")
                     ->check(kListenerIdCheck);
  parser.app.add_option("--wait", options.wait_text,
                        "wait up to this long (500ms, 30s, 5m, 2h, 1d; a bare number is seconds) until the "
                        "recipient's session was shown the message")
      ->check(kDurationCheck);
  parser.app.add_flag("--json", options.json, "the receipt as JSON for tools, on standard output");
}

// Keeps "no wait asked" (nullopt) apart from a duration, since the report treats a missing limit
// as a send without a wait. "90s" comes back as 90000 milliseconds.
std::optional<std::chrono::milliseconds> duration_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_duration(*text).value_or(std::chrono::milliseconds(0));  // checked by the parser
}

// The common end of send, ask and reply. Both output forms are made from the same report, so the
// exit status does not depend on --json.
int finish_send(const std::string& recipient, const SendOptions& options, const SendOutcome& outcome) {
  const SendReport report = report_of(recipient, outcome, duration_of(options.wait_text), duration_of(options.reply_text));
  if (options.json) {
    write_out(send_json(recipient, options.sender, outcome, report));
  } else {
    print_report(report);
  }
  return report.status;
}

}  // namespace

// Works in a fixed order: parse, sort out which positional is the message, settle the sender,
// resolve the text, then send. Usage faults about the arguments are found before the text is
// resolved, so a wrong command line does not first wait on standard input.
int send_command(const Arguments& arguments) {
  CommandParser parser("send", "Send a message to an agent: shown at once when its session is idle, else queued in "
                               "its spool until it is. A message that starts with a dash goes after --.");
  std::string recipient, body;
  SendOptions options;
  bool all = false;
  parser.usage = "vesk send [OPTIONS] recipient body\n       vesk send [OPTIONS] --all body";
  // Neither positional is marked required, because --all takes only one of them; the checks after
  // parsing demand what each form needs. The id itself is judged there too, by listener_id_fault,
  // since under --all this slot holds message text.
  CLI::Option* recipient_option =
      parser.app.add_option("recipient", recipient, "the recipient's listener id (none with --all)")
          ->check(kListenerIdHint);
  CLI::Option* body_option = parser.app.add_option("body", body, "the message text; - reads it from standard input");
  add_sender_options(parser, options);
  parser.app.add_option("--wait-reply", options.reply_text,
                        "wait up to this long for the answer (a message from the recipient that names this one, "
                        "as vesk reply sends it), and print it")
      ->check(kDurationCheck);
  parser.app.add_flag("--queue", options.queue,
                      "queue it even for an id that nothing is known of here (no listener has run under it and "
                      "nothing waits for it), for a listener that starts later");
  parser.app.add_flag("--all", all,
                      "send it to every running listener of this home but the sender's own, each with a receipt "
                      "of its own; exit 0 only when each one's listener read it");
  if (const auto status = parse_command(parser, arguments, DashText::after_separator)) return *status;
  // Positionals fill from the left, so "vesk send --all hello" leaves "hello" in recipient and
  // body uncounted. A counted body therefore means two texts were given, as in "vesk send --all
  // web hello", and that is refused rather than guessed at.
  if (all) {
    // vesk send --all <body>: the one text given is the body.
    if (body_option->count() > 0) return usage_fault(parser, "--all takes the message alone, no recipient");
    if (recipient_option->count() == 0) return usage_fault(parser, "a message is required after --all");
    // send_to_all takes just the sender and the text, so these options could have no effect; they
    // are refused instead of being silently dropped.
    if (options.wait_text || options.reply_text || options.queue) {
      return usage_fault(parser, "--all sends without --wait, --wait-reply or --queue");
    }
    body = std::move(recipient);
    // A moved-from string holds an unspecified value, so it is emptied explicitly.
    recipient.clear();
  } else if (recipient_option->count() == 0) {
    return usage_fault(parser, "recipient is required (or --all, to send to every running listener)");
  } else if (body_option->count() == 0) {
    return usage_fault(parser, "body is required");
  } else if (const auto fault = listener_id_fault(recipient)) {
    return usage_fault(parser, "recipient: " + *fault);
  }
  // Asks whether --from was given, not whether the sender is empty. Outside an assistant session
  // there is no default, and the sender stays empty.
  if (options.from->count() == 0) options.sender = own_session_listener().value_or(std::string());
  auto text = message_text(body);
  if (!text) return usage_fault(parser, text.error());
  body = std::move(*text);
  // Placed after the sender and the text are settled, so a broadcast gets the same defaults and
  // the same reading of "-" as a single send.
  if (all) return send_to_every_listener(options.sender, body, options.json);

  // Only the body is moved into the request: recipient and options are needed again by
  // finish_send. Both waits may be set at once, and the report then tells of the shown wait first.
  SendRequest request{recipient,
                      options.sender,
                      std::move(body),
                      {},
                      duration_of(options.wait_text),
                      duration_of(options.reply_text),
                      options.queue ? UnknownRecipient::queue : UnknownRecipient::refuse};
  return finish_send(recipient, options, send_message(request));
}

// A send whose only wait is the one for the answer. It fills reply_text and leaves wait_text
// unset, so the report goes straight from the receipt to the reply, and "wait" is null in the
// JSON.
int ask_command(const Arguments& arguments) {
  CommandParser parser("ask", "Ask an agent and wait for its answer: vesk send --wait-reply, 90s unless told. Exit 0 "
                              "answered (the answer is printed), 5 shown but not answered, 3 still queued.");
  std::string recipient, body;
  SendOptions options;
  // The default must itself be a valid duration: the option's check sees only what the user types,
  // and text that does not parse would become a wait of zero in duration_of.
  options.reply_text = "90s";
  parser.app.add_option("recipient", recipient, "the recipient's listener id")->required()->check(kListenerIdCheck);
  parser.app.add_option("body", body, "the question; - reads it from standard input")->required();
  CLI::Option* from = parser.app
                          .add_option("--from", options.sender,
                                      "the sender's id (default: the session's listener inside an assistant "
                                      "session, else none)")
                          ->check(kListenerIdCheck);
  // Bound to reply_text, unlike --wait of send: here the option replaces the 90s default and does
  // not ask for a wait until shown.
  parser.app.add_option("--wait", options.reply_text, "wait up to this long for the answer (default 90s)")
      ->check(kDurationCheck);
  parser.app.add_flag("--queue", options.queue, "queue it even for an id that nothing is known of here");
  parser.app.add_flag("--json", options.json, "the receipt and the answer as JSON for tools, on standard output");
  options.from = from;
  if (const auto status = parse_command(parser, arguments, DashText::after_separator)) return *status;
  if (from->count() == 0) options.sender = own_session_listener().value_or(std::string());
  auto text = message_text(body);
  if (!text) return usage_fault(parser, text.error());
  SendRequest request{recipient,        options.sender, std::move(*text), {}, std::nullopt, duration_of(options.reply_text),
                      options.queue ? UnknownRecipient::queue : UnknownRecipient::refuse};
  return finish_send(recipient, options, send_message(request));
}

// Takes no recipient: reply_to_message works out from the message id whom the answer goes to, and
// hands that back in outcome.to for the report.
int reply_command(const Arguments& arguments) {
  CommandParser parser("reply", "Answer a message: the text goes to its sender, naming the message it answers "
                                "(re=\"<id>\" on the record the sender is shown).");
  std::string msg_id, body;
  SendOptions options;
  parser.app.add_option("id", msg_id, "the id of the message to answer, as its record shows it (id=\"...\")")
      ->required();
  parser.app.add_option("body", body, "the answer; - reads it from standard input")->required();
  add_sender_options(parser, options);
  if (const auto status = parse_command(parser, arguments, DashText::after_separator)) return *status;
  // A malformed id is a usage fault, while a well-formed one that cannot be found ends with
  // kExitUnknownMessage further down, so scripts can tell the two apart.
  if (!is_message_id(msg_id)) {
    return usage_fault(parser, fmt::format("'{}' is no message id (seven letters and digits, as k3v9x2m)", msg_id));
  }
  if (options.from->count() == 0) options.sender = own_session_listener().value_or(std::string());
  auto text = message_text(body);
  if (!text) return usage_fault(parser, text.error());
  const ReplyOutcome outcome = reply_to_message(msg_id, options.sender, *text, duration_of(options.wait_text));
  // A refusal means nothing was sent, so there is no receipt to report and finish_send is skipped.
  if (outcome.refused) {
    write_err(fmt::format("vesk: not sent: {}\n", outcome.refused->text));
    return outcome.refused->kind == ReplyRefusal::Kind::unknown ? kExitUnknownMessage : kExitFailure;
  }
  return finish_send(outcome.to, options, outcome.sent);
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

  // Stays empty when no home exists yet, which then reads as a spool with nothing waiting and ends
  // with status 0, not as an error.
  std::vector<SpoolRow> rows;
  // Taken once, so that the query and the JSON document speak of the same moment.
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
  // Goes to standard error, so a pipe that reads the rows gets empty output and not a sentence to
  // parse.
  if (rows.empty()) write_err(fmt::format("no messages waiting for {}\n", id));
  // Written in chunks, not a write per row: a long queue lists at the pace
  // of its formatting.
  constexpr std::size_t kChunk = 64 * 1024;
  LocalRfc3339Series local_time;
  std::string text;
  for (const SpoolRow& row : rows) {
    // Shadows the listener id inside the loop. Any 64-bit integer fits, needing at most 20
    // characters with its sign. to_chars writes no terminator, so the length comes from the end
    // pointer: row 42 gives 2.
    char id[24];
    text.append(id, static_cast<std::size_t>(std::to_chars(id, id + sizeof id, row.id).ptr - id));
    text += '\t';
    text += local_time(row.created_at);
    text += '\t';
    text += listing_field(row.from_id);
    text += '\t';
    text += listing_field(row.body);
    text += '\n';
    // Tested after a whole row, so a chunk ends at a row's end and may exceed the limit by part of
    // that row: 65500 bytes plus a row of 100 makes 65600, past 65536, and is written.
    if (text.size() >= kChunk) {
      write_out(text);
      text.clear();
    }
  }
  // Writes what is left after the last full chunk; a short list is written here alone.
  if (!text.empty()) write_out(text);
  return kExitOk;
}

}  // namespace tandrel
