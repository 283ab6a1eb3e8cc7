// The two timing cases. Both are registered disabled, so a plain run reports
// them and starts no listener; --gtest_also_run_disabled_tests runs them.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "common/base/clock.h"
#include "regression/driver_support.h"
#include "vesk/alarms/new_alarm.h"

namespace tandrel::regression {
namespace {

TEST(DISABLED_timing, mid_iteration_alarm_fires_within_5s) {
  prepare_test_home();
  const std::string id = listener_id_for("mid-iter");
  clean_listener_files(id);
  start_listener_thread(id);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  create_alarm(id, now_secs() + 2, "mid-iter-fire-me");
  // Without the marker the session counts as busy, so the timed pulse stays
  // in the spool where the probe can see it.
  clear_idle_ready_of(id);
  const bool fired = wait_for_fire(id);
  clean_listener_files(id);
  if (!fired) throw std::runtime_error("mid-iteration alarm did not fire within 5s (regression: >554s on v1.9.0)");
}

TEST(DISABLED_timing, startup_scan_still_fires_within_5s) {
  prepare_test_home();
  const std::string id = listener_id_for("startup-scan");
  clean_listener_files(id);
  create_alarm(id, now_secs() - 5, "startup-scan-fire-me");
  start_listener_thread(id);
  const bool fired = wait_for_fire(id);
  clean_listener_files(id);
  if (!fired) throw std::runtime_error("startup-scan did not drain expired alarm within 5s (REQ-FIRE-02 regression)");
}

}  // namespace
}  // namespace tandrel::regression
