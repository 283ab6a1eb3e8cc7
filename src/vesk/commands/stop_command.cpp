// `vesk stop <id>`: asks a running listener to end cleanly, as its .stop
// request does, and waits until its process has ended. `vesk stop --all`
// does the same for every listener that runs in the home.
#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "common/base/clock.h"
#include "common/base/file_meta.h"
#include "common/base/output.h"
#include "common/base/utf8.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/records/listener_record.h"
#include "common/records/session_claims.h"
#include "common/records/stop_request.h"
#include "platform/process.h"
#include "vesk/commands/command_line.h"
#include "vesk/commands/commands.h"
#include "vesk/alarms/duration.h"
#include "vesk/home/status_report.h"
#include "vesk/listener/exit_status.h"

namespace tandrel {
namespace {

// Stops each running listener as `vesk stop <id>` with the other options
// given would, one after the other; the status is the first that was not 0.
int stop_all(const Arguments& arguments) {
  const auto report = gather_status(std::nullopt, now_secs());
  if (!report) {
    write_err(fmt::format("vesk: cannot read the listeners: {}\n", report.error()));
    return kExitFailure;
  }
  // Asked for every one, the listeners of running sessions are meant too.
  Arguments options{"--force"};
  for (const std::string& argument : arguments) {
    if (argument != "--all" && argument != "--force") options.push_back(argument);
  }
  int status = kExitOk;
  bool any = false;
  for (const ListenerStatus& listener : report->listeners) {
    if (listener.run != ListenerRun::running) continue;
    any = true;
    Arguments one{listener.id};
    one.insert(one.end(), options.begin(), options.end());
    const int stopped = stop_command(one);
    if (status == kExitOk) status = stopped;
  }
  if (!any) write_out(fmt::format("no listener runs in {}\n", display_path(report->looked_in)));
  return status;
}

}  // namespace

int stop_command(const Arguments& arguments) {
  CommandParser parser("stop", "Ask a running listener to end cleanly (as its .stop request does) and wait until "
                               "its process has ended.");
  std::string id;
  std::string wait_text = "10s";
  bool force = false;
  bool all = false;
  auto* id_option = parser.app.add_option("id", id, "listener id")->check(kListenerIdCheck);
  parser.app.add_flag("--all", all,
                      "stop every listener that runs in the home, those of running assistant sessions too")
      ->excludes(id_option);
  parser.app.add_option("--wait", wait_text, "how long to wait for it to end")
      ->capture_default_str()
      ->check(kDurationCheck);
  parser.app.add_flag("--force", force,
                      "stop the listener of an assistant session that runs: that session receives nothing more until "
                      "its listener is started again");
  if (const auto status = parse_command(parser, arguments)) return *status;
  if (all) return stop_all(arguments);
  if (id.empty()) return usage_fault(parser, "a listener id is required, or --all for every running one");

  const auto home = existing_home();
  const Perch perch = home ? home->perch(id) : Perch{};
  if (!home || !metadata_readable(perch.dir)) {
    write_err(fmt::format("vesk: no listener {} to stop\n", id));
    return kExitUnknownListener;
  }
  const std::optional<std::uint32_t> pid = read_listener_pid(perch.dir);
  if (!pid || !platform::process_alive(*pid)) {
    write_out(fmt::format("{} is not running\n", id));
    return kExitOk;
  }
  if (const auto claim = claim_of(id);
      !force && claim && !claim_ended(*claim, [](std::uint32_t p) { return platform::process_alive(p); })) {
    write_err(fmt::format("vesk: {} is the listener of an assistant session that runs (its client is pid {}): "
                          "stopped, that session receives no more messages or alarms until its listener is "
                          "started again. To stop it all the same: vesk stop --force {}\n",
                          id, claim->client_pid, id));
    return kExitFailure;
  }
  // The listener acts on the request as soon as it is written, and removes
  // it: whether it was written is what the write says. It names this listener: one that starts later does
  // not take it.
  const std::filesystem::path& request = perch.stop_request;
  if (auto made = request_stop(perch, *pid); !made) {
    write_err(fmt::format("vesk: cannot ask {} to stop: {} cannot be written: {}\n", id, path_text(request),
                          made.error().message()));
    return kExitFailure;
  }
  const auto limit = parse_duration(wait_text).value_or(std::chrono::seconds(10));  // checked above
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Ended: its process is gone (one whose parent has not collected it yet
  // counts as gone). Releasing its ready file comes first in a clean end, but
  // it still writes its last lines and rows after that: a command that comes
  // next (forget, say) must not find it running.
  while (platform::process_alive(*pid)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      write_err(fmt::format("vesk: {} (pid {}) has not ended after {}; it ends at its next iteration\n", id, *pid,
                            duration_text(limit)));
      return kExitFailure;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A listener that ended for another reason left the request: the next
  // start must not find it.
  if (!platform::process_alive(*pid)) remove_file_quietly(request);
  write_out(fmt::format("{} stopped\n", id));
  return kExitOk;
}

}  // namespace tandrel
