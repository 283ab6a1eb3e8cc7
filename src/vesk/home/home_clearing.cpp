/*
 * Empties a home of the entries vesk makes there and returns a sentence saying what was discarded.
 * clear_home first refuses, with nothing deleted yet, when the report has no home or lists a
 * running listener. It then removes a fixed list of paths and, only if the folder holds nothing
 * else, the folder too. The counts in its messages come from the report it was given, since the
 * data behind them is gone by then.
 */
#include "vesk/home/home_clearing.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "common/layout/layout.h"
#include "platform/path_text.h"

namespace tandrel {
namespace {

std::string comma_joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

std::string count_of(std::size_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

std::unexpected<RemovalRefused> refusal(RemovalRefusal kind, std::string text) {
  return std::unexpected(RemovalRefused{kind, std::move(text)});
}

}  // namespace

HomeSummary summarize_home(const StatusReport& report) {
  HomeSummary summary;
  // Without a home the summary names the place that was searched, so it can be made for any
  // report.
  summary.home = report.home.value_or(report.looked_in);
  for (const ListenerStatus& listener : report.listeners) {
    ++summary.ids;
    summary.messages += listener.waiting.size();
    summary.alarms += listener.alarms.size();
    if (listener.run == ListenerRun::running) summary.running.push_back(listener.id);
  }
  return summary;
}

// Reads like "1 listener id, 0 waiting messages and 2 pending alarms"; zero takes the plural.
std::string summary_text(const HomeSummary& summary) {
  return fmt::format("{}, {} and {}", count_of(summary.ids, "listener id", "listener ids"),
                     count_of(summary.messages, "waiting message", "waiting messages"),
                     count_of(summary.alarms, "pending alarm", "pending alarms"));
}

std::expected<std::string, RemovalRefused> clear_home(const StatusReport& report) {
  if (!report.home) {
    return refusal(RemovalRefusal::unknown, fmt::format("there is no home at {}", display_path(report.looked_in)));
  }
  const HomeSummary summary = summarize_home(report);
  if (!summary.running.empty()) {
    return refusal(RemovalRefusal::running,
                   fmt::format("{} running in {}: {}; stop {} first: vesk stop --all",
                               count_of(summary.running.size(), "listener is", "listeners are"),
                               display_path(*report.home), comma_joined(summary.running),
                               summary.running.size() == 1 ? "it" : "them"));
  }
  const Home home{*report.home};
  // Everything vesk makes in a home, by name.
  const std::filesystem::path ours[] = {home.veskery(),
                                        home.pulses(),
                                        home.session_claims(),
                                        lock_file_for(home.session_claims()),
                                        home.settings(),
                                        home.history(),
                                        log_file_for(home.history()),
                                        shared_memory_file_for(home.history())};
  std::vector<std::string> failed;
  for (const std::filesystem::path& entry : ours) {
    std::error_code error;
    // remove_all sets no error for a path that does not exist, so a home lacking some of these
    // entries still clears. A failure is noted and the loop goes on, so the message can name each
    // entry that stayed.
    std::filesystem::remove_all(entry, error);
    if (error) failed.push_back(fmt::format("{} ({})", display_path(entry), error.message()));
  }
  if (!failed.empty()) {
    return refusal(RemovalRefusal::partly_removed,
                   fmt::format("{} was not cleared: cannot remove {}", display_path(home.dir), comma_joined(failed)));
  }
  std::vector<std::string> others;
  // The constructor and increment both report here, and an error ends the loop, so it has to be
  // checked before the list of names is trusted as complete.
  std::error_code error;
  for (std::filesystem::directory_iterator entries(home.dir, error);
       !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    others.push_back(platform::path_to_utf8(entries->path().filename()));
  }
  // Directory order is unspecified; sorting keeps the message the same from run to run.
  std::ranges::sort(others);
  const std::string discarded = fmt::format("discarded {}", summary_text(summary));
  // This still counts as success, because vesk's own entries are gone. The folder is kept, as its
  // other contents are unknown.
  if (error) return fmt::format("{} cleared: {}; what else it holds cannot be listed", display_path(home.dir), discarded);
  if (!others.empty()) {
    return fmt::format("{} cleared: {}; left in it, not made by vesk: {}", display_path(home.dir), discarded,
                       comma_joined(others));
  }
  // remove, unlike remove_all, deletes a directory only when it is empty, so a file that appeared
  // after the listing is not lost and the folder stays.
  if (!std::filesystem::remove(home.dir, error)) {
    return fmt::format("{} cleared: {}; the folder itself stays ({})", display_path(home.dir), discarded,
                       error.message());
  }
  return fmt::format("{} cleared and removed: {}", display_path(home.dir), discarded);
}

}  // namespace tandrel
