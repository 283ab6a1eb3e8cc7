/*
 * Builds the manual page as one roff string, partly from fixed text and partly from the live
 * command table. For each command the table gives, its shape supplies the usage, description and
 * arguments, so a new command or option shows up here without an edit. Text from the parsers is
 * plain and must pass through the escaping helper; most fixed sections are finished roff and are
 * appended as they stand. Mixing the two up would either print the markup or let plain text act as
 * a request.
 */
#include "vesk/commands/manual_page.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "vesk/commands/command_shape.h"
#include "vesk/commands/command_table.h"
#include "vesk/listener/exit_status.h"
#include "vesk/output/version.h"

namespace tandrel {
namespace {

// Text as roff shows it: backslashes and dashes escaped, and no line that
// starts with a control character.
std::string roff(std::string_view text) {
  // Works one character at a time, so the result can be put into a larger roff text but must not
  // be escaped twice: --id becomes \-\-id, and a second pass would turn each of those backslashes
  // into \e.
  std::string escaped;
  // Starts true because callers may put the text at the start of a line, as the descriptions are.
  bool line_start = true;
  for (const char c : text) {
    // A dot or quote mark opens a request only at the start of a line. The zero-width \& goes
    // before it, so .claude there becomes \&.claude and prints unchanged; the character itself is
    // still added below.
    if (line_start && (c == '.' || c == '\'')) escaped += "\\&";
    if (c == '\\') {
      escaped += "\\e";
    } else if (c == '-') {
      escaped += "\\-";
    } else {
      escaped += c;
    }
    line_start = c == '\n';
  }
  return escaped;
}

// Gives one .TP entry: the line after .TP is the tag, and what follows is the indented
// description. The tag must therefore stay on a single line.
std::string argument_entry(const ArgumentShape& argument) {
  std::string term;
  // An empty positional marks an option, which shows all its names in bold and then its value name
  // in italics: names -h and --help give "-h, --help". A positional shows just its own name, in
  // italics.
  if (argument.positional.empty()) {
    for (const std::string& name : argument.names) {
      term += (term.empty() ? "" : ", ") + fmt::format("\\fB{}\\fR", roff(name));
    }
    if (!argument.value_name.empty()) term += fmt::format(" \\fI{}\\fR", roff(argument.value_name));
  } else {
    term = fmt::format("\\fI{}\\fR", roff(argument.positional));
  }
  std::string description = argument.description;
  if (!argument.choices.empty()) {
    std::string listed;
    for (const std::string& choice : argument.choices) listed += (listed.empty() ? "" : ", ") + choice;
    // Added before the escaping below, so that dashes in the choices are escaped with the rest.
    // Choices bash and zsh add " (one of: bash, zsh)".
    description += fmt::format(" (one of: {})", listed);
  }
  return fmt::format(".TP\n{}\n{}\n", term, roff(description));
}

// Plain text, unlike the constants after it: manual_page escapes it, so roff markup written here
// would be printed literally.
constexpr std::string_view kDescription =
    "vesk runs beside an AI coding-assistant session and brings it timed alarms (a JSON pulse file), messages "
    "from other agents (a loopback TCP endpoint, or an SQLite spool while the session is busy) and files dropped "
    "into the project's .claude folder, printed to standard output as one-line event records. Its own state "
    "changes go to standard error as console lines.";

// How any program sends a message, byte for byte: what the README's section
// of the same name says.
constexpr std::string_view kWireFormat =
    ".SH \"WIRE FORMAT\"\n"
    "One message per TCP connection to a listener's endpoint, 127.0.0.1 and the port of the registry's address for "
    "the id (\\fBvesk status\\fR \\fIid\\fR \\fB\\-\\-json\\fR gives it as \\fIaddress\\fR). The sender writes one frame "
    "and nothing else:\n"
    ".TP\n4 bytes\nthe payload's length in bytes: unsigned, big\\-endian (network byte order), at most 16777216\n"
    ".TP\nthat many bytes\nthe payload, UTF\\-8 text: with a sender, \\fB__REPLY_TO__:\\fR, the sender's id, a line "
    "feed, the body and a line feed; without one, the body and a line feed\n"
    ".PP\n"
    "Sender \\fBa\\fR and body \\fBhi\\fR make the 22 bytes 00 00 00 12 and \"__REPLY_TO__:a\\enhi\\en\". The "
    "sender then closes its side and reads until the listener ends the connection; nothing is ever "
    "sent back. An orderly close (end of file) means the listener kept the message: it showed it to its session or "
    "queued it in its spool. A reset means it did not, and its standard error says why (REFUSED:). A sender that "
    "does not wait cannot tell the two apart: nc and socat exit 0 either way.\n"
    ".PP\n"
    "From a shell, with the address in \\fIaddr\\fR:\n"
    ".PP\n.nf\n.RS\n"
    "payload=$'__REPLY_TO__:nc\\enhello\\en'\n"
    "n=$(printf %s \"$payload\" | wc \\-c)\n"
    "printf \\-v length '\\e\\ex%02x' $((n >> 24 & 255)) $((n >> 16 & 255)) $((n >> 8 & 255)) $((n & 255))\n"
    "{ printf \"$length\"; printf %s \"$payload\"; } | nc \\-N \"${addr%:*}\" \"${addr##*:}\"\n"
    ".RE\n.fi\n";

constexpr std::string_view kExamples =
    ".SH EXAMPLES\n"
    ".nf\n.RS\n"
    "vesk poll api listen \\-\\-live &                 # a listener by hand\n"
    "vesk send api \"the schema changed\" \\-\\-from web\n"
    "git log \\-1 | vesk send api \\-                  # the message from standard input\n"
    "vesk send api \\-\\- \"\\-1 is the answer\"          # a message that starts with a dash\n"
    "vesk send \\-\\-queue later \"for when it starts\" # an id that has not run here yet\n"
    "vesk alarm api +1h30m \"check the nightly build\"\n"
    "vesk alarms api\n"
    "vesk status                                  # who runs, who is busy, what waits\n"
    "vesk status \\-\\-all \\-\\-json                    # every id, for tools\n"
    "vesk stop api\n"
    "vesk forget \\-\\-force api\n"
    ".RE\n.fi\n";

constexpr std::string_view kSeeAlso =
    ".SH \"SEE ALSO\"\n"
    "The README of the tandrel sources: the assistant's plugin, the files of the home, the exit statuses in full, "
    "and what vesk refuses and why.\n"
    ".PP\n"
    "\\fBclaude\\fR(1), \\fBnc\\fR(1), \\fBsqlite3\\fR(1)\n";

}  // namespace

// Sections are appended in the order they are read. The date field of .TH is left empty, so no
// build date gets into the page; the version comes from kVeskVersion.
std::string manual_page() {
  std::string page = fmt::format(".TH VESK 1 \"\" \"vesk {}\" \"User Commands\"\n", kVeskVersion);
  page += ".SH NAME\nvesk \\- the tandrel listener\n";
  page += ".SH SYNOPSIS\n.B vesk\n.I command\n[\\fIoptions\\fR] [\\fIarguments\\fR]\n.br\n.B vesk help\n"
          "[\\fIcommand\\fR]\n.br\n.B vesk\n.I command\n.B \\-\\-help\n.br\n.B vesk \\-\\-version\n";
  page += ".SH DESCRIPTION\n" + roff(kDescription) + "\n";
  page += ".PP\nA message that starts with a dash goes after \\fB\\-\\-\\fR, as in: vesk send web \\-\\- "
          "\"\\-1 is the answer\". A message given as \\fB\\-\\fR is read from standard input.\n";
  page += ".SH COMMANDS\n";
  // The order of the table is the order on the page.
  for (const Command& command : command_table()) {
    const std::optional<CommandShape> shape = command_shape(command);
    // A command that yields no shape is left out, and the page is still made.
    if (!shape) continue;
    // The quotes keep a usage with spaces together as one heading argument.
    page += fmt::format(".SS \"{}\"\n{}\n", roff(shape->usage), roff(shape->description));
    // Positionals come before options, whatever order the parser declared them in.
    for (const ArgumentShape& positional : shape->positionals) page += argument_entry(positional);
    for (const ArgumentShape& option : shape->options) {
      // Every command takes --help; the synopsis says so once.
      if (std::ranges::find(option.names, "--help") == option.names.end()) page += argument_entry(option);
    }
  }
  // The numbers come from the constants, so the page follows a change of status. The placeholders
  // are filled by position: a new entry needs its constant at the same place in the list below.
  page += fmt::format(
      ".SH \"EXIT STATUS\"\n"
      ".TP\n{}\nsuccess\n"
      ".TP\n{}\nthe command could not do its work (the reason is on standard error); a listener: another live "
      "listener has the id, or its endpoint cannot be bound\n"
      ".TP\n{}\nbad arguments: nothing was done\n"
      ".TP\n{}\nvesk send \\-\\-wait: the time ran out with the message still queued\n"
      ".TP\n{}\nvesk send \\-\\-wait: whether the message was shown cannot be told; vesk status, stop, forget: "
      "nothing is known of the id\n"
      ".TP\n{}\na listener that a fault stopped\n",
      kExitOk, kExitFailure, kExitUsage, kExitStillQueued, kExitUnknownListener, kListenerFaultStatus);
  // Appended without fmt or escaping, so braces would be literal here, while dashes and
  // backslashes need their roff form.
  page +=
      ".SH ENVIRONMENT\n"
      ".TP\n.B TANDREL_HOME\nthe home of every file of the tool; when it is not set, LOCALAPPDATA, USERPROFILE, "
      "XDG_DATA_HOME or HOME decide where it is\n"
      ".TP\n.B NO_COLOR\nset and not empty: console lines without colour, unless \\fB\\-\\-color\\fR says "
      "otherwise\n"
      ".TP\n.B TANDREL_TRACE\ntrace lines of the listener on standard error\n"
      ".TP\n.B VESK_SESSION_ID\nthe assistant session's id that a listener records\n";
  page +=
      ".SH FILES\n"
      ".TP\n.I HOME/pulses/ID.json\nthe pending alarms of a listener\n"
      ".TP\n.I HOME/veskery/ID\nthe perch of a listener: its record info.json, its spool spool.db, its markers\n"
      ".TP\n.I HOME/veskery/.registry\nthe registry of agents and their endpoints\n"
      ".TP\n.I HOME/sessions.json\nthe listener ids that assistant sessions hold\n";
  // The example in this section can be checked by hand: the 13 bytes of __REPLY_TO__:, then a, a
  // line feed, hi and a line feed make 18, which is the length 00 00 00 12, and the 4 length bytes
  // bring it to 22.
  page += kWireFormat;
  page += kExamples;
  page += kSeeAlso;
  return page;
}

}  // namespace tandrel
