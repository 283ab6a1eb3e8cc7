#include "vesk/listener/listener_end.h"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "common/base/time_text.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/records/listener_record.h"
#include "platform/process.h"
#include "common/base/file_meta.h"
#include "vesk/listener/exit_status.h"
#include "vesk/listener/handoff.h"
#include "vesk/output/console_lines.h"

namespace tandrel {
namespace {

// The steps of an end, run in the order listed.
enum class FinishStep {
  take_timestamp,       // local time for the PULSE_TRIGGER line, read first
  remove_stop_request,  // the .stop file
  remove_ready,         // the perch's ready file: the next start prepares the perch afresh
  clear_idle_ready,     // the own perch's .idle-ready marker
  print_stop,           // "STOP:{} (signoff dropped)"
  unregister,           // the endpoint's registry row
  retire,               // the registry row, and the record marked busy
  clean_perch,          // ready, poison, .idle-ready, .has-messages, inbox/*.msg
  print_terminated,     // "TERMINATED:{}"
  print_pulse_trigger,  // "PULSE_TRIGGER ({})" on standard output
  hand_off,             // run the installed executable; its status is the end's
};

struct FinishPlan {
  EndCause cause;
  std::initializer_list<FinishStep> steps;
  std::optional<int> status;  // nullopt: the listener returns (one-shot)
};

// Every end of a running listener and what it does, in order. The ready file
// stays after a lifetime or one-shot end, so a later start of the id uses the
// perch unchanged.
const FinishPlan& finish_plan(EndCause cause) {
  using enum FinishStep;
  static constexpr FinishPlan kPlans[] = {
      {EndCause::interrupted, {remove_ready, unregister, print_terminated}, kExitOk},
      {EndCause::ready_gone, {unregister, print_terminated}, kExitOk},
      {EndCause::stop_requested, {remove_stop_request, remove_ready, unregister, print_terminated}, kExitOk},
      {EndCause::client_gone, {remove_ready, unregister, print_terminated}, kExitOk},
      {EndCause::signoff, {print_stop, remove_ready, unregister, clean_perch}, kExitOk},
      {EndCause::lifetime, {take_timestamp, clear_idle_ready, retire, print_pulse_trigger}, kExitOk},
      {EndCause::one_shot, {retire}, std::nullopt},
      {EndCause::handoff, {hand_off}, std::nullopt},  // the status is the handoff's
  };
  return *std::find_if(std::begin(kPlans), std::end(kPlans), [cause](const FinishPlan& plan) { return plan.cause == cause; });
}

// Whether another listener has taken the perch over (--takeover) since
// this one started: the record is no longer this process's.
bool perch_taken_over(const Perch& perch) {
  const std::optional<std::uint32_t> recorded = read_listener_pid(perch.dir);
  return recorded && *recorded != platform::current_pid();
}

}  // namespace

// A listener whose perch was taken over leaves the perch's files (ready, the
// idle marker, a stop request, the markers and inbox) to the one that took
// it: they are its successor's now.
ListenerEnd finish(ListenerParts& parts, const Stop& stop) {
  const FinishPlan& plan = finish_plan(stop.cause);
  const PollOptions& options = parts.options;
  ListenerEnd end{plan.status};
  std::string timestamp;
  const bool taken_over = stop.cause != EndCause::handoff && perch_taken_over(parts.perch);
  for (const FinishStep step : plan.steps) {
    if (taken_over && (step == FinishStep::remove_stop_request || step == FinishStep::remove_ready ||
                       step == FinishStep::clear_idle_ready || step == FinishStep::clean_perch)) {
      continue;
    }
    switch (step) {
      case FinishStep::take_timestamp:
        timestamp = local_timestamp();
        break;
      case FinishStep::remove_stop_request:
        remove_stop_request(parts.perch);
        break;
      case FinishStep::remove_ready:
        remove_file_quietly(parts.perch.ready);
        break;
      case FinishStep::clear_idle_ready:
        clear_idle_ready(parts.own_perch);
        break;
      case FinishStep::print_stop:
        print_stop(options.vesk_id);
        break;
      case FinishStep::unregister:
        parts.endpoint.unregister();
        break;
      case FinishStep::retire:
        parts.endpoint.retire();
        break;
      case FinishStep::clean_perch:
        clean_perch(parts.perch);
        break;
      case FinishStep::print_terminated:
        print_terminated(options.vesk_id);
        break;
      case FinishStep::print_pulse_trigger:
        print_pulse_trigger(timestamp);
        break;
      case FinishStep::hand_off:
        end.exit_status = run_handoff(HandoffRequest{
                                          .vesk_id = options.vesk_id,
                                          .ready_path = parts.perch.ready,
                                          .live = options.live,
                                          .psyche = options.psyche,
                                          .session_id = parts.session_id,
                                          .mode = options.mode,
                                          .client_pid = options.client_pid,
                                          .color = options.color,
                                      },
                                      parts.endpoint, stop.handoff_target);
        break;
    }
  }
  return end;
}

}  // namespace tandrel
