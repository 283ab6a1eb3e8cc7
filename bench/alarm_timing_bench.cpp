// How exact alarms are and what an idle listener costs, each figure printed
// beside a reference measured in the same run:
//   - due second -> event line on stdout, for 20 alarms with the default
//     interval, with --interval-ms 60000, and for alarms added one second
//     before they are due during that long wait; reference: a thread that
//     sleeps to the due instant on an absolute wall-clock timer and then does
//     one spool insert;
//   - an idle listener's CPU over 60 s beside a bare poll(500) loop in the same
//     window, its resident size, and how often its threads woke;
//   - how soon a listener acts on a .stop request, a removed ready file, a
//     dropped signoff file and its client's end, during its default wait;
//   - kill -9 during a burst of 150 due alarms, ten times: every alarm shown at
//     least once, and how many were shown twice.
// Runs the built vesk command as a child. "--quick" shortens every phase.
#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/base/clock.h"
#include "common/layout/home.h"
#include "common/layout/layout.h"
#include "common/store/spool.h"
#include "platform/env.h"
#include "vesk/alarms/new_alarm.h"
#include "vesk/alarms/pulse_file.h"

extern char** environ;

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using Ms = std::chrono::duration<double, std::milli>;

// A vesk child whose standard output lines (and, when asked, its standard
// error's) are collected with the wall-clock time they arrived.
class Listener {
 public:
  explicit Listener(const std::vector<std::string>& args, bool keep_err = false) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    int err_fds[2] = {-1, -1};
    if (keep_err && ::pipe2(err_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    if (keep_err) {
      posix_spawn_file_actions_adddup2(&actions, err_fds[1], 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<std::string> argv_text{VESK_EXECUTABLE_PATH};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    read_fd_ = pipe_fds[0];
    reader_ = std::thread([this] { read_lines(read_fd_); });
    if (keep_err) {
      ::close(err_fds[1]);
      err_fd_ = err_fds[0];
      err_reader_ = std::thread([this] { read_lines(err_fd_); });
    }
  }
  ~Listener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
    reader_.join();
    ::close(read_fd_);
    if (err_reader_.joinable()) {
      err_reader_.join();
      ::close(err_fd_);
    }
  }
  int pid() const { return pid_; }
  // SIGINT (an orderly end) and the child's resource use.
  rusage stop(int signal = SIGINT) {
    ::kill(pid_, signal);
    return reap();
  }
  rusage reap() {
    rusage usage{};
    int status = 0;
    ::wait4(pid_, &status, 0, &usage);
    pid_ = -1;
    return usage;
  }
  std::vector<std::pair<system_clock::time_point, std::string>> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::optional<system_clock::time_point> seen(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const auto& [at, line] : lines_) {
      if (line.find(text) != std::string::npos) return at;
    }
    return std::nullopt;
  }

 private:
  void read_lines(int fd) {
    std::string partial;
    char buffer[65536];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
      const auto at = system_clock::now();
      partial.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(at, partial.substr(0, end));
        partial.erase(0, end + 1);
      }
    }
  }
  pid_t pid_ = -1;
  int read_fd_ = -1;
  int err_fd_ = -1;
  std::thread reader_;
  std::thread err_reader_;
  std::mutex mutex_;
  std::vector<std::pair<system_clock::time_point, std::string>> lines_;
};

struct Summary {
  double p50, p90, max;
};
Summary summarise(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return {-1, -1, -1};
  const auto at = [&](double q) { return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))]; };
  return {at(0.5), at(0.9), values.back()};
}

void print_row(const std::string& what, const Summary& s, const Summary& reference) {
  fmt::print("{:<44} p50 {:7.1f} ms  p90 {:7.1f} ms  max {:7.1f} ms   | reference p50 {:6.1f}  max {:6.1f}"
             "   p50 ratio {:.2f}, <= 1.3x: {}  max <= ref+50: {}\n",
             what, s.p50, s.p90, s.max, reference.p50, reference.max, s.p50 / std::max(reference.p50, 0.001),
             s.p50 <= 1.3 * reference.p50 ? "yes" : "NO", s.max <= reference.max + 50 ? "yes" : "NO");
}

system_clock::time_point instant(std::int64_t epoch) { return system_clock::time_point(std::chrono::seconds(epoch)); }

void sleep_until_wall(system_clock::time_point when) {
  const auto since = when.time_since_epoch();
  timespec ts{static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(since).count()),
              static_cast<long>((since - std::chrono::floor<std::chrono::seconds>(since)).count())};
  while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// Sleep to each due instant on an absolute timer, then one spool insert.
Summary reference(const std::filesystem::path& dir, int count) {
  std::vector<double> late;
  const std::int64_t first = now_secs() + 1;
  for (int i = 0; i < count; ++i) {
    sleep_until_wall(instant(first + i));
    (void)enqueue_message(dir, "ref", "reference", now_secs());
    late.push_back(Ms(system_clock::now() - instant(first + i)).count());
  }
  return summarise(late);
}

void wait_registered(const std::string& id) {
  // The listener is ready once it wrote its idle marker.
  const auto marker = home_with_veskery().perch(id).idle_marker;
  for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
}

// Alarms created up front (one per second) or each one second before it is due.
Summary lateness(const std::string& id, const std::vector<std::string>& extra, int count, bool add_late) {
  std::vector<std::string> args{"poll", id, "listen", "--takeover"};
  args.insert(args.end(), extra.begin(), extra.end());
  Listener listener(args);
  wait_registered(id);
  const std::int64_t first = now_secs() + 2;
  if (!add_late) {
    for (int i = 0; i < count; ++i) (void)create_alarm(id, first + i, fmt::format("{}-{}", id, i));
  }
  std::vector<double> late;
  for (int i = 0; i < count; ++i) {
    if (add_late) {
      sleep_until_wall(instant(first + i) - 1s);
      (void)create_alarm(id, first + i, fmt::format("{}-{}", id, i));
    }
    const std::string text = fmt::format(">{}-{}</EVENT>", id, i);
    std::optional<system_clock::time_point> seen;
    for (int w = 0; w < 3000 && !(seen = listener.seen(text)); ++w) std::this_thread::sleep_for(1ms);
    late.push_back(seen ? Ms(*seen - instant(first + i)).count() : 99999.0);
  }
  listener.stop();
  return summarise(late);
}

long rss_kib(int pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// CPU time a process has used so far, all its threads, in milliseconds at
// nanosecond resolution (the first field of each thread's schedstat).
double cpu_ms_so_far(int pid) {
  double total_ns = 0;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream schedstat(task.path() / "schedstat");
    double ns = 0;
    if (schedstat >> ns) total_ns += ns;
  }
  return total_ns / 1e6;
}

// A manifest that names the directory of the vesk under test as the plugin's
// install: the installed executable is the running one, so the lookup that
// every iteration makes finds it and hands nothing off, as for a listener
// started from its install.
void write_install_manifest(const std::filesystem::path& user_home) {
  const auto plugins = user_home / ".claude" / "plugins";
  std::filesystem::create_directories(plugins);
  std::ofstream(plugins / "installed_plugins.json")
      << fmt::format(R"({{"version":2,"plugins":{{"tandrel@fenlow":[{{"scope":"user","installPath":"{}"}}]}}}})",
                     std::filesystem::path(VESK_EXECUTABLE_PATH).parent_path().string());
}

// How often a process's threads were switched in so far, all of them: each
// wake-up is one.
long wake_ups_so_far(int pid) {
  long total = 0;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

// Both processes measured over the same window, after the listener's start-up.
void idle_cost(std::chrono::seconds window, const char* self) {
  Listener listener({"poll", "idle", "listen", "--takeover"});
  std::vector<std::string> bare_args{self, "--bare-poll"};
  std::vector<char*> argv{bare_args[0].data(), bare_args[1].data(), nullptr};
  pid_t bare = -1;
  posix_spawn(&bare, self, nullptr, nullptr, argv.data(), environ);
  wait_registered("idle");
  const double listener_before = cpu_ms_so_far(listener.pid());
  const double bare_before = cpu_ms_so_far(bare);
  const long wakes_before = wake_ups_so_far(listener.pid());
  const long bare_wakes_before = wake_ups_so_far(bare);
  std::this_thread::sleep_for(window);
  const double idle_only = cpu_ms_so_far(listener.pid()) - listener_before;
  const double bare_only = cpu_ms_so_far(bare) - bare_before;
  const long wakes = wake_ups_so_far(listener.pid()) - wakes_before;
  const long bare_wakes = wake_ups_so_far(bare) - bare_wakes_before;
  const long rss = rss_kib(listener.pid());
  listener.stop();
  ::kill(bare, SIGKILL);
  int status = 0;
  ::waitpid(bare, &status, 0);
  const double per_10s = 10.0 / static_cast<double>(window.count());
  fmt::print("{:<44} {:8.3f} ms CPU over {} s   | bare poll(500) loop {:6.3f} ms   ratio {:.2f}   within 0.5x: {}   "
             "RSS {} KiB\n{:<44} {:8.1f} per 10 s               | bare poll(500) loop {:6.1f}   at most 1: {}\n",
             "idle listener, default interval", idle_only, window.count(), bare_only,
             idle_only / std::max(bare_only, 0.001), idle_only <= 0.5 * bare_only ? "yes" : "NO", rss,
             "  its wake-ups, all threads", static_cast<double>(wakes) * per_10s,
             static_cast<double>(bare_wakes) * per_10s, static_cast<double>(wakes) * per_10s <= 1 ? "yes" : "NO");
}

// How soon a listener acts on what it is asked, during a wait of its default
// interval: the time from the change to the first thing it does about it,
// the request's removal for .stop, its console line for the others (the
// ready file's line comes after its registry row is removed, a write of the
// registry).
void reactions(int rounds, const char* self) {
  const Home home = home_with_veskery();
  struct Case {
    const char* what;
    const char* line;
    std::chrono::milliseconds goal;
  };
  const Case cases[] = {
      {".stop written", "TERMINATED:", 20ms},
      {"ready file removed", "TERMINATED:", 20ms},
      {"signoff file dropped", "STOP:", 20ms},
      {"client's end", "TERMINATED:", 100ms},
  };
  for (const Case& c : cases) {
    std::vector<double> late;
    for (int r = 0; r < rounds; ++r) {
      const std::string id = fmt::format("react-{}", r);
      pid_t client = -1;
      std::vector<std::string> args{"poll", id, "listen", "--takeover"};
      const std::string_view what = c.what;
      if (what == "client's end") {
        std::vector<std::string> sleeper{self, "--sleep"};
        std::vector<char*> argv{sleeper[0].data(), sleeper[1].data(), nullptr};
        posix_spawn(&client, self, nullptr, nullptr, argv.data(), environ);
        args.insert(args.end(), {"--client-pid", std::to_string(client)});
      }
      Listener listener(args, true);
      wait_registered(id);
      const Perch perch = home.perch(id);
      const auto at = system_clock::now();
      if (what == ".stop written") {
        std::ofstream(perch.stop_request).flush();
      } else if (what == "ready file removed") {
        std::filesystem::remove(perch.ready);
      } else if (what == "signoff file dropped") {
        std::filesystem::create_directories(".claude");
        std::ofstream(std::filesystem::path(".claude") / (id + "-signoff.md")) << "done";
      } else {
        ::kill(client, SIGKILL);
        int status = 0;
        ::waitpid(client, &status, 0);
      }
      std::optional<system_clock::time_point> seen;
      for (int w = 0; w < 5000 && !seen; ++w) {
        if (what == ".stop written") {
          if (!std::filesystem::exists(perch.stop_request)) seen = system_clock::now();
        } else {
          seen = listener.seen(c.line);
        }
        if (!seen) std::this_thread::sleep_for(100us);
      }
      late.push_back(seen ? Ms(*seen - at).count() : 99999.0);
      listener.stop(SIGKILL);
      std::filesystem::remove(std::filesystem::path(".claude") / (id + "-signoff.md"));
    }
    const Summary s = summarise(late);
    fmt::print("{:<44} p50 {:7.2f} ms  p90 {:7.2f} ms  max {:7.2f} ms   | goal {} ms, interval 500 ms   met: {}\n",
               fmt::format("{} -> acted on", c.what), s.p50, s.p90, s.max, c.goal.count(),
               s.max <= static_cast<double>(c.goal.count()) ? "yes" : "NO");
  }
}

void kill_during_burst(int kills, int alarms) {
  const std::string id = "burst";
  const std::int64_t due = now_secs() - 10;
  for (int i = 0; i < alarms; ++i) (void)create_alarm(id, due, fmt::format("burst-{}", i));
  std::map<int, int> shown;
  std::mt19937 random(42);
  int worst_twice = 0;
  const auto count = [&](Listener& l) {
    int twice = 0;
    for (const auto& [at, line] : l.lines()) {
      const auto pos = line.find(">burst-");
      if (pos == std::string::npos) continue;
      if (++shown[std::stoi(line.substr(pos + 7))] > 1) ++twice;
    }
    return twice;
  };
  for (int k = 0; k < kills; ++k) {
    Listener listener({"poll", id, "listen", "--takeover"});
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(10, 250)(random)));
    listener.stop(SIGKILL);
    worst_twice = std::max(worst_twice, count(listener));
  }
  Listener last({"poll", id, "listen", "--takeover"});
  for (int w = 0; w < 500 && !load_pulse_file(Home{home_dir()}.pulse_file(id)).alarms.empty(); ++w) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(1s);
  last.stop();
  worst_twice = std::max(worst_twice, count(last));
  int at_least_once = 0, more = 0;
  for (int i = 0; i < alarms; ++i) {
    at_least_once += shown[i] >= 1;
    more += shown[i] > 1;
  }
  fmt::print("{:<44} shown at least once {}/{}   shown twice {} (most in one restart {})   | one batch = {}\n",
             fmt::format("kill -9 during a burst, {} kills", kills), at_least_once, alarms, more, worst_twice, alarms);
}

}  // namespace
}  // namespace tandrel

int main(int argc, char** argv) {
  using namespace tandrel;
  if (argc > 1 && std::strcmp(argv[1], "--bare-poll") == 0) {
    for (;;) ::poll(nullptr, 0, 500);
  }
  if (argc > 1 && std::strcmp(argv[1], "--sleep") == 0) {
    std::this_thread::sleep_for(std::chrono::minutes(5));
    return 0;
  }
  // "--quick" shortens every phase; "--idle" runs the idle phase alone,
  // "--reactions" the reactions alone.
  bool quick = false, idle_alone = false, reactions_alone = false;
  for (int i = 1; i < argc; ++i) {
    quick |= std::strcmp(argv[i], "--quick") == 0;
    idle_alone |= std::strcmp(argv[i], "--idle") == 0;
    reactions_alone |= std::strcmp(argv[i], "--reactions") == 0;
  }
  const auto root = std::filesystem::temp_directory_path() / fmt::format("vesk-alarm-bench-{}", ::getpid());
  std::filesystem::create_directories(root);
  platform::set_env("TANDREL_HOME", (root / "home").string());
  platform::set_env("HOME", root.string());
  write_install_manifest(root);
  // The listeners run in a directory of their own: the .claude folder they
  // watch is there.
  const std::string self = std::filesystem::absolute(argv[0]).string();
  std::filesystem::current_path(root);
  const int count = quick ? 5 : 20;

  if (reactions_alone) {
    reactions(quick ? 5 : 20, self.c_str());
    std::filesystem::current_path(std::filesystem::temp_directory_path());
    std::filesystem::remove_all(root);
    return 0;
  }
  if (!idle_alone) {
    const Summary ref = reference(root / "reference", count);
    fmt::print("{:<44} p50 {:7.1f} ms  p90 {:7.1f} ms  max {:7.1f} ms\n", "reference: absolute timer + one insert",
               ref.p50, ref.p90, ref.max);
    print_row("due second -> event line, default interval", lateness("dflt", {}, count, false), ref);
    print_row("due second -> event line, 60 s interval", lateness("long", {"--interval-ms", "60000"}, count, false),
              ref);
    print_row("added 1 s before due, during a 60 s wait",
              lateness("late", {"--interval-ms", "60000"}, count / 2, true), ref);
  }
  idle_cost(quick ? 10s : 60s, self.c_str());
  if (!idle_alone) reactions(quick ? 5 : 20, self.c_str());
  if (!idle_alone) kill_during_burst(quick ? 3 : 10, 150);
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  std::filesystem::remove_all(root);
  return 0;
}
