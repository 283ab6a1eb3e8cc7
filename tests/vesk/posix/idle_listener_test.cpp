// An idle listener touches metadata only: over many idle iterations no file
// in any directory it uses is opened (inotify reports every open there).
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <future>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/base/output.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/store/registry.h"
#include "common/store/spool.h"
#include "common/wire/endpoint.h"
#include "support/message_ids.h"
#include "support/temp_dir.h"
#include "vesk/alarms/new_alarm.h"
#include "vesk/listener/poll_loop.h"
#include "vesk/alarms/pulse_file.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// The names of files opened in the watched directories since the last call.
class OpenWatch {
 public:
  OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~OpenWatch() { ::close(fd_); }
  void watch(const std::filesystem::path& dir) {
    const int wd = ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
    ASSERT_GE(wd, 0) << dir;
    dirs_.resize(std::max<std::size_t>(dirs_.size(), static_cast<std::size_t>(wd) + 1));
    dirs_[static_cast<std::size_t>(wd)] = dir;
  }
  std::vector<std::string> opened() {
    std::vector<std::string> names;
    alignas(inotify_event) std::array<char, 8192> buffer;
    for (ssize_t got; (got = ::read(fd_, buffer.data(), buffer.size())) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        // Listing a directory opens it; only files count.
        if ((event->mask & IN_ISDIR) == 0) {
          names.push_back((dirs_[static_cast<std::size_t>(event->wd)] / (event->len > 0 ? event->name : "")).string());
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return names;
  }

 private:
  int fd_;
  std::vector<std::filesystem::path> dirs_;
};

TEST(IdleListener, OpensNoFileWhileNothingHappens) {
  testing::TestHome home;
  ScopedOutputCapture output;
  // A plugin manifest the install lookup reads, naming an install without
  // the executable: no handoff, but a manifest read again would show.
  testing::ScopedEnv profile("USERPROFILE", std::nullopt);
  testing::ScopedEnv user_home("HOME", home.root().string());
  const auto plugins = home.root() / ".claude" / "plugins";
  testing::write_text(plugins / "installed_plugins.json",
                      R"({"plugins":{"tandrel@fenlow":[{"installPath":"/nonexistent/install"}]}})");
  // Written long ago: a manifest written within the last second is read
  // again until its time stamp can no longer hide a change.
  std::filesystem::last_write_time(plugins / "installed_plugins.json",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(create_alarm("idle", 4'000'000'000, "far ahead"));
  PollOptions options;
  options.vesk_id = "idle";
  options.takeover = true;
  options.interval_ms = 20;
  auto listener = std::async(std::launch::async, [options] { return run_poll_loop(options); });
  const auto registered = [] { return lookup_agent_address("idle", testing::env_home().veskery()).has_value(); };
  for (int i = 0; i < 500 && !registered(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(registered());

  OpenWatch watch;
  for (const auto& dir :
       {home.home(), testing::env_home().pulses(), testing::env_home().veskery(), testing::env_home().perch("idle").dir, testing::env_home().listener_dir("idle"), plugins}) {
    watch.watch(dir);
  }
  std::this_thread::sleep_for(200ms);  // the iteration that ran start-up's last steps
  (void)watch.opened();
  std::this_thread::sleep_for(1s);  // about fifty idle iterations
  EXPECT_EQ(watch.opened(), std::vector<std::string>{});

  // A message queued meanwhile is still shown: the flag says to look.
  ASSERT_TRUE(enqueue_message(testing::env_home().perch("idle").dir, "a", "queued", now_secs()));
  for (int i = 0; i < 250 && output.out().find("queued") == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(testing::without_message_ids(output.out()).find("<EVENT type=\"msg\" from=\"a\">queued</EVENT>"), std::string::npos);

  std::filesystem::remove(testing::env_home().perch("idle").dir / "ready");
  ASSERT_EQ(listener.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace tandrel
