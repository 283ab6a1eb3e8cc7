/*
 * Runs listeners on detached threads inside one process and watches from outside, through their
 * files, whether an alarm has fired. prepare_test_home comes first, because the other helpers look
 * up the home again on each call through the environment it sets. A case then takes a fresh id,
 * starts a listener for it and polls with wait_for_fire. Nothing stops a listener afterwards, so
 * cases stay apart by id, not by home.
 */
#include "regression/driver_support.h"

#include <fmt/format.h>

#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/base/clock.h"
#include "common/base/file_meta.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/store/spool.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/process.h"
#include "vesk/listener/listener_thread.h"

namespace tandrel::regression {
namespace {

constexpr auto kWaitLimit = std::chrono::seconds(5);
constexpr auto kProbePeriod = std::chrono::milliseconds(200);

void set_or_throw(const std::string& name, const std::string& value) {
  if (!platform::set_env(name, value)) throw std::runtime_error(fmt::format("cannot set {}", name));
}

void build_test_home() {
  // Process id and nanoseconds together keep the directories of parallel and repeated runs apart.
  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     fmt::format("tandrel-18.7.1-test-{}-{}", platform::current_pid(), unix_nanos_or_zero());
  const std::filesystem::path tool_home = root / "tandrel";
  (void)platform::create_directories(root, true);
  (void)platform::create_directories(tool_home, true);
  set_or_throw("HOME", root.string());
  set_or_throw("USERPROFILE", root.string());
  set_or_throw("TANDREL_HOME", tool_home.string());
  set_or_throw("TANDREL_TRAMPOLINE_GUARD", "1");
}

// The home the cases share, as the environment names it now.
Home test_home() { return Home{home_dir()}; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// An absent or unreadable file is no sign of firing, so cleaning an id's files cannot pass for a
// fired alarm. Whitespace around the brackets is tolerated.
bool pulse_file_emptied(const std::string& id) {
  const std::filesystem::path path = test_home().pulse_file(id);
  if (!metadata_readable(path)) return false;
  const std::string text = platform::read_file(path).value_or("");
  return trimmed(text) == "[]";
}

// A spool that cannot be listed counts as not fired yet; the next probe looks again.
bool timed_pulse_spooled(const std::string& id) {
  const auto rows = list_undelivered(test_home().perch(id).dir, now_secs());
  if (!rows) return false;
  for (const SpoolRow& row : *rows) {
    if (row.body.starts_with("TIMED PULSE ")) return true;
  }
  return false;
}

}  // namespace

void prepare_test_home() {
  // If the build throws, the flag stays unset and the next caller tries again.
  static std::once_flag once;
  std::call_once(once, build_test_home);
}

std::string listener_id_for(const std::string& label) {
  return fmt::format("{}-{}-{}", label, platform::current_pid(), unix_nanos_or_zero());
}

void clean_listener_files(const std::string& id) {
  // Taking an error code keeps the removals from throwing when nothing is there.
  std::error_code error;
  const Home home = test_home();
  std::filesystem::remove(home.pulse_file(id), error);
  std::filesystem::remove_all(home.listener_dir(id), error);
}

void clear_idle_ready_of(const std::string& id) { clear_idle_ready(test_home().perch(id)); }

bool wait_for_fire(const std::string& id) {
  // Measured on the monotonic clock, so a wall-clock step cannot stretch or cut the wait.
  const auto limit = clock().monotonic_now() + kWaitLimit;
  (void)home_with_veskery();
  for (;;) {
    // The limit is checked before each probe, so a fire that shows up during the last sleep is not
    // counted.
    if (clock().monotonic_now() >= limit) return false;
    if (pulse_file_emptied(id) || timed_pulse_spooled(id)) return true;
    std::this_thread::sleep_for(kProbePeriod);
  }
}

void start_listener_thread(const std::string& id) {
  // The thread captures these options by value, since it goes on after this function has returned.
  PollOptions options;
  options.vesk_id = id;
  options.mode = "msg";
  options.takeover = true;
  options.live = true;
  options.psyche = false;
  options.interval_ms = 500;
  options.max_wait_secs = 30;
  options.one_shot = false;
  try {
    // The listener outlives its case; its own end (ready gone, lifetime)
    // ends only its thread, so one case cannot cut the run short.
    std::thread([options] { (void)run_listener_guarded(options); }).detach();
  } catch (const std::system_error&) {
    throw std::runtime_error("failed to spawn thread");
  }
}

}  // namespace tandrel::regression
