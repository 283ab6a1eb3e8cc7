// What a search of the message history costs: `vesk log --grep` over a
// history of 100,000 kept messages (goal: under 50 ms from its start to its
// reaped end, on this machine's class), each run beside references measured
// in the same run, interleaved:
//   - the bare FTS5 query on the same rows, in this process (a connection
//     opened, the query run, its rows read), the floor of any search;
//   - vesk --version, what starting vesk costs at all;
//   - the same search read without the index (instr over every text), to
//     show what the index saves.
// Compare the ratios, not the times, with other machines.
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base/clock.h"
#include "common/base/message_id.h"
#include "common/store/history.h"
#include "platform/env.h"
#include "platform/process.h"

namespace tandrel {
namespace {

using std::chrono::steady_clock;

constexpr int kMessages = 100'000;
constexpr int kRuns = 40;
// One message in this many holds the word searched for.
constexpr int kOneIn = 5'000;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double ms_since(steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(steady_clock::now() - start).count();
}

double timed_run(const std::vector<std::string>& args, const platform::EnvironmentList& env) {
  const auto started = steady_clock::now();
  auto child = platform::spawn(platform::SpawnRequest{VESK_EXECUTABLE_PATH, args, env, {},
                                                      platform::StreamTarget::null_device(),
                                                      platform::StreamTarget::null_device(),
                                                      platform::StreamTarget::null_device()});
  if (!child) throw std::runtime_error("cannot start vesk: " + child.error().message());
  const auto status = child->wait();
  const double took = ms_since(started);
  if (!status || *status != 0) throw std::runtime_error("vesk did not exit with 0");
  return took;
}

// The texts of a working day's messages, varied enough that the trigram
// index has something to tell apart.
std::string text_of(int n) {
  static const char* const kWords[] = {"schema", "rebase", "build", "review", "deploy", "migration", "tests",
                                       "branch", "release", "logs",   "cache",  "index",  "query",     "merge"};
  std::string text = fmt::format("message {}:", n);
  for (int i = 0; i < 12; ++i) {
    text += ' ';
    text += kWords[(n * 7 + i * 3) % std::size(kWords)];
  }
  if (n % kOneIn == 0) text += " needle-in-the-history";
  return text;
}

void fill(const std::filesystem::path& file) {
  std::vector<HistoryMessage> batch;
  for (int n = 0; n < kMessages; ++n) {
    HistoryMessage message;
    message.msg_id = new_message_id();
    message.from_id = n % 2 == 0 ? "api" : "web";
    message.to_id = n % 2 == 0 ? "web" : "api";
    message.body = text_of(n);
    batch.push_back(std::move(message));
    if (batch.size() == 10'000) {
      if (!record_shown(file, batch, now_secs())) throw std::runtime_error("cannot fill the history");
      batch.clear();
    }
  }
}

// The bare query, as a reader of the same file would run it: the rows that
// hold the text, through the index, read to their end.
double bare_query(const std::filesystem::path& file, const char* sql, std::size_t& rows) {
  const auto started = steady_clock::now();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot open the history");
  }
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  rows = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    (void)sqlite3_column_text(statement, 0);
    (void)sqlite3_column_text(statement, 1);
    ++rows;
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return ms_since(started);
}

void run() {
  const std::filesystem::path root = std::filesystem::temp_directory_path() / fmt::format("vesk-history-bench-{}", ::getpid());
  const std::filesystem::path home = root / "home";
  std::filesystem::create_directories(home);
  const std::filesystem::path file = home / "history.db";
  const auto filling = steady_clock::now();
  fill(file);
  fmt::print("history of {} messages ({} MB) made in {:.1f} s\n", kMessages,
             std::filesystem::file_size(file) / (1024 * 1024), ms_since(filling) / 1000);

  platform::EnvironmentList env;
  for (const auto& [name, value] : platform::environment()) {
    if (name != "TANDREL_HOME") env.emplace_back(name, value);
  }
  env.emplace_back("TANDREL_HOME", home.string());

  std::vector<double> log, version, indexed, scanned;
  std::size_t found = 0, found_scanning = 0;
  for (int run = 0; run < kRuns; ++run) {
    log.push_back(timed_run({"log", "--grep", "needle-in-the-history"}, env));
    version.push_back(timed_run({"--version"}, env));
    indexed.push_back(bare_query(file,
                                 "SELECT m.msg_id, m.body FROM message_text f JOIN messages m ON m.seq = f.rowid "
                                 "WHERE message_text MATCH '\"needle-in-the-history\"' ORDER BY m.seq",
                                 found));
    scanned.push_back(bare_query(file,
                                 "SELECT msg_id, body FROM messages WHERE instr(body, 'needle-in-the-history') > 0 "
                                 "ORDER BY seq",
                                 found_scanning));
  }
  const auto row = [](const char* name, const std::vector<double>& ms) {
    fmt::print("{:<52} p50 {:7.2f} ms  p90 {:7.2f} ms  max {:7.2f} ms\n", name, percentile(ms, 0.5),
               percentile(ms, 0.9), percentile(ms, 1.0));
  };
  fmt::print("{} runs each, interleaved; {} of the messages hold the text\n", kRuns, found);
  row("vesk log --grep (start to reaped end)", log);
  row("reference: vesk --version", version);
  row("reference: bare FTS5 query on the same rows", indexed);
  row("reference: the same rows without the index", scanned);
  fmt::print("vesk log --grep p50: {:.2f} ms (goal under 50 ms: {}); {:.2f} ms over vesk --version, {:.1f}x the "
             "scan without the index\n",
             percentile(log, 0.5), percentile(log, 0.5) < 50 ? "met" : "NOT met",
             percentile(log, 0.5) - percentile(version, 0.5), percentile(scanned, 0.5) / percentile(indexed, 0.5));
  if (found_scanning != found) fmt::print("the index and the scan disagree: {} and {} rows\n", found, found_scanning);
  if (!platform::get_env("VESK_BENCH_KEEP")) std::filesystem::remove_all(root);
  else fmt::print("kept {}\n", root.string());
}

}  // namespace
}  // namespace tandrel

int main() {
  try {
    tandrel::run();
  } catch (const std::exception& fault) {
    fmt::print(stderr, "history bench: {}\n", fault.what());
    return 1;
  }
  return 0;
}
