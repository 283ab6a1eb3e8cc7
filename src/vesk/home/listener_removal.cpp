// What forgetting a listener removes, and what it refuses to; the order of
// the removals keeps a half-done forget from leaving an alarm behind.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/base/file_meta.h"
#include "common/base/utf8.h"
#include "common/base/wait_bounds.h"
#include "common/layout/layout.h"
#include "common/store/registry.h"
#include "common/store/sqlite_error.h"
#include "common/store/stored_listing.h"
#include "vesk/alarms/alarm_claims.h"
#include "vesk/alarms/pulse_file.h"
#include "vesk/home/listener_removal.h"
#include "vesk/home/status_report.h"

namespace tandrel {
namespace {

std::string counted(std::size_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

// What the pulse file holds that forgetting would destroy, read under its
// lock.
struct PulseHoldings {
  std::size_t alarms = 0;
  std::optional<std::string> problem;  // the file cannot be read as a list of alarms
  std::vector<std::filesystem::path> asides;
};

PulseHoldings pulse_holdings(const std::filesystem::path& pulse_file, const std::filesystem::path& perch) {
  PulseHoldings holdings;
  PulseReading reading = read_pulse_file(pulse_file);
  holdings.problem = reading.problem;
  holdings.alarms = unfired_alarms_unchanged(std::move(reading.load.alarms), perch).size();
  holdings.asides = pulse_asides(pulse_file);
  return holdings;
}

// What forgetting would destroy, one phrase each; empty when nothing. As
// the refusal says it (waiting) and as the receipt does (discarded).
std::vector<std::string> waiting_items(std::size_t messages, const PulseHoldings& pulse) {
  std::vector<std::string> items;
  if (messages > 0) items.push_back(counted(messages, "message waits", "messages wait") + " in its spool");
  if (pulse.alarms > 0) items.push_back(counted(pulse.alarms, "alarm is", "alarms are") + " pending");
  if (pulse.problem) items.push_back("its pulse file " + *pulse.problem);
  if (!pulse.asides.empty()) {
    items.push_back(fmt::format("unreadable alarm text is set aside in {}", path_text(pulse.asides.front())));
  }
  return items;
}

std::vector<std::string> discarded_items(std::size_t messages, const PulseHoldings& pulse) {
  std::vector<std::string> items;
  if (messages > 0) items.push_back(counted(messages, "message", "messages"));
  if (pulse.alarms > 0) items.push_back(counted(pulse.alarms, "alarm", "alarms"));
  if (pulse.problem) items.push_back("an unreadable pulse file");
  if (!pulse.asides.empty()) items.push_back("set-aside alarm text");
  return items;
}

std::size_t undelivered_now(const std::filesystem::path& perch) {
  if (!metadata_readable(spool_file_of(perch))) return 0;
  const auto rows = list_undelivered_unchanged(perch, now_secs());
  // A spool that cannot be read may hold anything: count it as holding one.
  return rows ? rows->size() : 1;
}

std::optional<AgentRow> registry_row(const std::string& id, const std::filesystem::path& veskery) {
  const auto rows = list_agents_unchanged(veskery);
  if (!rows) return std::nullopt;
  const auto found = std::ranges::find(*rows, id, &AgentRow::id);
  return found == rows->end() ? std::nullopt : std::optional<AgentRow>(*found);
}

std::unexpected<RemovalRefused> refused(RemovalRefusal kind, std::string text) {
  return std::unexpected(RemovalRefused{kind, std::move(text)});
}

}  // namespace

std::expected<std::string, RemovalRefused> remove_stopped_listener(const std::string& id, bool force) {
  const auto report = gather_status(std::nullopt, now_secs());
  if (!report) {
    return refused(RemovalRefusal::unreadable, fmt::format("cannot read the listeners: {}", report.error()));
  }
  std::vector<const ListenerStatus*> own;
  std::vector<std::string> nested;
  for (const ListenerStatus& listener : report->listeners) {
    if (listener.id == id) own.push_back(&listener);
    if (listener.parent == id) nested.push_back(listener.id);
  }
  // Forgetting a perch would take the perches nested in it along, while
  // their alarms and registry rows stayed behind.
  if (!nested.empty()) {
    return refused(RemovalRefusal::holds_nested,
                   fmt::format("the perch of {} holds the perches of {}; forget those first", id, joined(nested)));
  }
  if (own.empty() || !report->home) {
    return refused(RemovalRefusal::unknown,
                   fmt::format("nothing is known of a listener {} in {}", id, display_path(report->looked_in)));
  }
  for (const ListenerStatus* listener : own) {
    if (listener->run == ListenerRun::running) {
      return refused(RemovalRefusal::running, fmt::format("{} is running (pid {}); stop it first: vesk stop {}", id,
                                                          listener->pid.value_or(0), id));
    }
  }

  const Home home{*report->home};
  const std::filesystem::path veskery = home.veskery();
  const std::filesystem::path pulse_file = home.pulse_file(id);
  const std::filesystem::path own_perch = home.perch(id).dir;
  // The pulse file's lock is held until everything is removed: an alarm
  // added meanwhile waits, and then starts a new pulse file of its own.
  std::optional<platform::FileLock> lock;
  if (metadata_readable(pulse_file)) {
    auto taken = lock_pulse_file(pulse_file, wait_bounds().pulse_writer_lock);
    if (!taken) {
      return refused(RemovalRefusal::locked,
                     fmt::format("{} not forgotten: cannot lock {}: {}", id, path_text(pulse_lock_path(pulse_file)),
                                 taken.error() == std::errc::timed_out ? std::string("another writer holds it")
                                                                       : taken.error().message()));
    }
    lock = std::move(*taken);
  }
  const PulseHoldings pulse = lock ? pulse_holdings(pulse_file, own_perch) : PulseHoldings{};
  std::size_t messages = 0;
  for (const ListenerStatus* listener : own) messages += undelivered_now(listener->perch);
  const std::vector<std::string> waiting = waiting_items(messages, pulse);
  if (!waiting.empty() && !force) {
    return refused(RemovalRefusal::waiting,
                   fmt::format("{} not forgotten: {}.\nSee them with 'vesk spool {}' and 'vesk alarms {}', or "
                               "forget them too: vesk forget --force {}",
                               id, joined(waiting), id, id, id));
  }

  std::vector<std::string> removed;
  std::vector<std::string> left;
  for (const ListenerStatus* listener : own) {
    if (!metadata_readable(listener->perch)) continue;
    std::error_code error;
    std::filesystem::remove_all(listener->perch, error);
    if (error) {
      left.push_back(fmt::format("{} ({})", display_path(listener->perch), error.message()));
    } else {
      removed.push_back("its perch " + display_path(listener->perch));
    }
  }
  // A stop request for a nested id is made in a top-level directory of
  // that name, which holds nothing else; and a nested perch leaves the
  // directories it was nested in, empty when it was the last. Each goes
  // only when empty.
  if (const std::filesystem::path top = home.listener_dir(id); top != own_perch) {
    remove_file_quietly(stop_request_of(top));
    std::error_code ignored;
    std::filesystem::remove(top, ignored);
    std::filesystem::remove(own_perch.parent_path(), ignored);
    std::filesystem::remove(own_perch.parent_path().parent_path(), ignored);
  }
  if (lock) {
    std::error_code error;
    std::filesystem::remove(pulse_file, error);
    if (error) {
      left.push_back(fmt::format("{} ({})", display_path(pulse_file), error.message()));
    } else {
      removed.push_back("its pulse file");
    }
    remove_file_quietly(pulse_temp_path(pulse_file));
    for (const std::filesystem::path& aside : pulse.asides) remove_file_quietly(aside);
    // The lock file stays: a writer waiting for it holds it open, and a new
    // one in its place would let two writers in at once.
  }
  if (const auto row = registry_row(id, veskery)) {
    if (const auto dropped = remove_listed_agent(*row, veskery); dropped) {
      removed.push_back("its registry row");
    } else {
      left.push_back("its registry row (" + sqlite::error_text(dropped.error()) + ")");
    }
  }
  if (!left.empty()) {
    return refused(RemovalRefusal::partly_removed,
                   fmt::format("{} only partly forgotten: cannot remove {}", id, joined(left)));
  }
  std::string line = fmt::format("{} forgotten", id);
  if (!removed.empty()) line += ": removed " + joined(removed);
  if (const auto discarded = discarded_items(messages, pulse); !discarded.empty()) {
    line += fmt::format("; discarded {}", joined(discarded));
  }
  return line;
}

}  // namespace tandrel
