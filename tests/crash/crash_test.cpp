// Crash tests: writers and listeners killed with SIGKILL at random points.
// Whatever the moment of the kill, the files stay whole (the pulse file
// parses, the spool and the registry pass SQLite's integrity check), nothing
// that a command acknowledged with status 0 is lost, and a listener killed
// while firing never fires an alarm twice.
//
// Bounded in count and time; the seed of each run is printed so that a
// failing run names it (timing makes a re-run similar, not identical).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/base/json_text.h"
#include "common/layout/layout.h"
#include "common/store/registry.h"
#include "common/store/sqlite_db.h"
#include "platform/files.h"
#include "support/child_process.h"
#include "support/raw_sender.h"
#include "support/temp_dir.h"
#include "support/vesk_home.h"
#include "vesk/alarms/pulse_file.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kKilledStatus = 128 + SIGKILL;

class CrashTest : public ::testing::Test, protected VeskHome {
 protected:
  CrashTest() : seed_(std::random_device{}()), random_(seed_) { RecordProperty("seed", std::to_string(seed_)); }

  std::unique_ptr<ChildProcess> vesk(const std::vector<std::string>& arguments) const { return start_vesk(arguments); }

  // Starts every command at once, kills about half of them at a random
  // moment of their run, and returns each one's status.
  std::vector<int> run_and_kill_some(const std::vector<std::vector<std::string>>& commands,
                                     std::chrono::milliseconds latest_kill) {
    std::vector<std::unique_ptr<ChildProcess>> children;
    std::vector<std::pair<Clock::time_point, std::size_t>> kills;
    std::uniform_int_distribution<int> delay(0, static_cast<int>(latest_kill.count()));
    for (const auto& arguments : commands) {
      children.push_back(vesk(arguments));
      if (random_() % 2 == 0) {
        kills.emplace_back(Clock::now() + std::chrono::milliseconds(delay(random_)), children.size() - 1);
      }
    }
    std::sort(kills.begin(), kills.end());
    for (const auto& [when, index] : kills) {
      std::this_thread::sleep_until(when);
      children[index]->send_signal(SIGKILL);
    }
    std::vector<int> statuses;
    for (auto& child : children) {
      const auto status = child->wait(20s);
      EXPECT_TRUE(status.has_value()) << "a command did not end";
      statuses.push_back(status.value_or(-1));
      if (status && *status != 0 && *status != kKilledStatus) {
        ADD_FAILURE() << "status " << *status << ": " << child->err();
      }
    }
    return statuses;
  }

  std::filesystem::path veskery() const { return Home{home()}.veskery(); }
  std::filesystem::path pulse_file(const std::string& id) const { return Home{home()}.pulse_file(id); }
  std::filesystem::path spool_file(const std::string& id) const { return Home{home()}.perch(id).spool; }

  std::string seed_text() const { return "seed " + std::to_string(seed_); }

  unsigned seed_;
  std::mt19937 random_;
};

// The database is whole: SQLite's integrity check reports "ok". Opening it
// read-write is what the next command would do, hot log recovery included.
void expect_whole_database(const std::filesystem::path& file) {
  if (!std::filesystem::exists(file)) return;
  auto db = sqlite::open_shared(file);
  ASSERT_TRUE(db.has_value()) << file << ": " << db.error().message();
  auto check = db->prepare("PRAGMA integrity_check");
  ASSERT_TRUE(check.has_value()) << check.error().message();
  ASSERT_EQ(check->step(), true);
  EXPECT_EQ(check->column_text(0), "ok") << file;
}

// Every body in the spool, delivered or not, with how often it is there.
std::map<std::string, int> spool_bodies(const std::filesystem::path& file) {
  std::map<std::string, int> bodies;
  if (!std::filesystem::exists(file)) return bodies;
  auto db = sqlite::open_shared(file);
  EXPECT_TRUE(db.has_value()) << db.error().message();
  if (!db) return bodies;
  auto rows = db->prepare("SELECT body FROM messages");
  EXPECT_TRUE(rows.has_value()) << rows.error().message();
  if (!rows) return bodies;
  while (rows->step().value_or(false)) ++bodies[rows->column_text(0).value_or("<not text>")];
  return bodies;
}

// The pulse file, when there is one, is a JSON array as the strict reader
// takes it; returns the messages of its alarms.
std::multiset<std::string> pulse_messages(const std::filesystem::path& file) {
  std::multiset<std::string> messages;
  if (!std::filesystem::exists(file)) return messages;
  const auto text = platform::read_file(file);
  EXPECT_TRUE(text.has_value());
  EXPECT_TRUE(text && parse_json(*text, {.array_only = true}).has_value()) << "pulse file does not parse:\n"
                                                                           << text.value_or("");
  for (const Alarm& alarm : load_pulse_file(file).alarms) messages.insert(alarm.message);
  return messages;
}

TEST_F(CrashTest, AlarmWritersKilledAtRandomLoseNoAcknowledgedAlarm) {
  SCOPED_TRACE(seed_text());
  constexpr int kRounds = 20;
  constexpr int kWritersPerRound = 6;
  std::vector<std::string> acknowledged;
  int killed = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::vector<std::string>> commands;
    for (int i = 0; i < kWritersPerRound; ++i) {
      commands.push_back({"alarm", "alpha", "+1h", "r" + std::to_string(round) + "-w" + std::to_string(i)});
    }
    // A writer lives about 15 ms here: the kills land all through its run.
    const auto statuses = run_and_kill_some(commands, 25ms);
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      if (statuses[i] == 0) acknowledged.push_back(commands[i].back());
      if (statuses[i] == kKilledStatus) ++killed;
    }
    const auto pending = pulse_messages(pulse_file("alpha"));
    for (const std::string& message : acknowledged) EXPECT_EQ(pending.count(message), 1u) << message;
    if (HasFailure()) break;
  }
  RecordProperty("killed", killed);
  RecordProperty("acknowledged", static_cast<int>(acknowledged.size()));
}

TEST_F(CrashTest, SpoolingSendersKilledAtRandomLoseNoAcknowledgedMessage) {
  SCOPED_TRACE(seed_text());
  constexpr int kRounds = 10;
  constexpr int kSendersPerRound = 6;
  std::vector<std::string> acknowledged;
  int killed = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::vector<std::string>> commands;
    for (int i = 0; i < kSendersPerRound; ++i) {
      commands.push_back({"send", "--queue", "gamma", "r" + std::to_string(round) + "-s" + std::to_string(i), "--from", "crash"});
    }
    // A sender that finds no listener lives about 50 ms (registry, then spool).
    const auto statuses = run_and_kill_some(commands, 60ms);
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      if (statuses[i] == 0) acknowledged.push_back(commands[i][3]);
      if (statuses[i] == kKilledStatus) ++killed;
    }
    expect_whole_database(spool_file("gamma"));
    expect_whole_database(registry_file_in(veskery()));
    const auto bodies = spool_bodies(spool_file("gamma"));
    for (const std::string& body : acknowledged) EXPECT_EQ(bodies.count(body), 1u) << body;
    if (HasFailure()) break;
  }
  RecordProperty("killed", killed);
  RecordProperty("acknowledged", static_cast<int>(acknowledged.size()));
}

// A listener starts on a pulse file with a batch of overdue alarms and is
// killed at a random moment, once or twice; then one runs until every alarm
// has fired. Each alarm is in the spool exactly once: its pulse and its
// claim are committed together, and a claimed alarm never fires again.
TEST_F(CrashTest, ListenerKilledWhileFiringFiresEachAlarmExactlyOnce) {
  SCOPED_TRACE(seed_text());
  constexpr int kRounds = 6;
  constexpr int kAlarmsPerBatch = 4;
  const std::string id = "delta";
  std::uniform_int_distribution<int> delay_ms(0, 250);
  std::set<std::string> all_alarms;
  int kills = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> batch;
    for (int i = 0; i < kAlarmsPerBatch; ++i) {
      batch.push_back("r" + std::to_string(round) + "-a" + std::to_string(i));
      auto writer = vesk({"alarm", id, "0", batch.back()});  // long overdue: due at once
      ASSERT_EQ(writer->wait(20s), 0) << writer->err();
    }
    const int round_kills = 1 + static_cast<int>(random_() % 2);
    for (int k = 0; k < round_kills; ++k) {
      auto listener = vesk({"poll", id, "listen", "--interval-ms", "20"});
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random_)));
      listener->send_signal(SIGKILL);
      ASSERT_TRUE(listener->wait(20s).has_value());
    }
    kills += round_kills;
    all_alarms.insert(batch.begin(), batch.end());

    // A listener that is left alone fires what is left.
    auto listener = vesk({"poll", id, "listen", "--interval-ms", "20"});
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline && !pulse_messages(pulse_file(id)).empty()) std::this_thread::sleep_for(20ms);
    listener->send_signal(SIGKILL);  // idle now: nothing is due
    ASSERT_TRUE(listener->wait(20s).has_value());
    EXPECT_TRUE(pulse_messages(pulse_file(id)).empty()) << "alarms still pending after 15 s";

    expect_whole_database(spool_file(id));
    const auto bodies = spool_bodies(spool_file(id));
    std::map<std::string, int> fired;
    for (const auto& [body, count] : bodies) {
      const auto cut = body.rfind("): ");
      if (body.starts_with("TIMED PULSE ") && cut != std::string::npos) fired[body.substr(cut + 3)] += count;
    }
    for (const std::string& message : all_alarms) EXPECT_EQ(fired[message], 1) << message;
    if (HasFailure()) break;
  }
  RecordProperty("kills", kills);
}

// A listener killed at a random moment while senders arrive, its session idle
// or busy: every sender told that its message was read finds it kept, shown
// on the listener's output or queued in its spool.
TEST_F(CrashTest, ListenerKilledAmongSendersLosesNoMessageItAcknowledged) {
  SCOPED_TRACE(seed_text());
  constexpr int kRounds = 8;
  constexpr int kSenders = 30;
  std::uniform_int_distribution<int> delay_ms(0, 150);
  int acknowledged = 0;
  for (int round = 0; round < kRounds; ++round) {
    const bool busy = round % 2 == 1;
    const std::string id = "eps" + std::to_string(round);
    auto listener = vesk({"poll", id, "listen", "--interval-ms", "20"});
    std::optional<std::string> address;
    const auto deadline = Clock::now() + 10s;
    while (!address && Clock::now() < deadline) {
      address = lookup_agent_address(id, veskery());
      if (!address) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(address) << listener->err();
    const std::filesystem::path perch = Home{home()}.perch(id).dir;
    if (busy) std::filesystem::remove(perch / ".idle-ready");

    std::vector<std::future<SenderEnd>> ends;
    for (int i = 0; i < kSenders; ++i) {
      const std::string body = "r" + std::to_string(round) + "-m" + std::to_string(i);
      const std::string frame = wire_frame("__REPLY_TO__:s\n" + body + "\n");
      ends.push_back(
          std::async(std::launch::async, [&address, frame] { return send_raw(*address, frame, false, 10s); }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random_)));
    listener->send_signal(SIGKILL);
    ASSERT_TRUE(listener->wait(20s).has_value());

    const std::string shown = listener->out();
    const auto queued = spool_bodies(spool_file(id));
    for (int i = 0; i < kSenders; ++i) {
      if (ends[i].get() != SenderEnd::acknowledged) continue;
      ++acknowledged;
      const std::string body = "r" + std::to_string(round) + "-m" + std::to_string(i);
      const bool kept = queued.contains(body) || shown.find(">" + body + "</EVENT>") != std::string::npos;
      EXPECT_TRUE(kept) << body << " was acknowledged and is lost (" << (busy ? "busy" : "idle") << ")";
    }
    if (HasFailure()) break;
  }
  RecordProperty("acknowledged", acknowledged);
}

}  // namespace
}  // namespace tandrel::testing
