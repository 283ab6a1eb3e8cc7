// What the listener and the commands cost as what they handle grows, each
// beside a reference measured in the same run:
//  1. a listener's start-up drain of 1,000, 10,000 and 100,000 queued
//     messages: its peak memory beside a reference process that streams the
//     same rows (select, print each, mark them) (goal at 100,000: at most
//     1.5 times);
//  2. vesk spool over 1,000, 10,000 and 100,000 waiting rows: its time
//     beside a bare select-and-print of the same rows (goal at 100,000: at
//     most 3 times);
//  3. vesk status with 1, 10 and 100 listeners: its time beside a reference
//     that reads the registry rows and the records alone (goal at 100: at
//     most 3 times);
//  4. one message of 1 KiB, 1 MiB and 16 MiB: what it adds to the peak
//     memory of the listener that shows it and of the vesk send that sends
//     it, beside the message's size (goal at 16 MiB: at most 2.5 times).
// Peak memory is the process's maximum resident set, as the system counts it
// at its end. Compare the ratios, not the figures, with other machines.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// posix_spawn takes the environment as an argument, so passing environ is what carries each setenv
// and unsetenv done in this process on to the children.
extern char** environ;

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Reads the steady clock, so an adjustment of the system time during a run cannot distort a
// measurement.
double ms_since(steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(steady_clock::now() - start).count();
}

// Takes its values by copy, so sorting leaves the caller's samples in the order they were
// measured. The list must not be empty, as the index is worked out from size() - 1.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  // Rounds to the nearest rank without interpolating. Five samples at p = 0.5 give 0.5 * 4 + 0.5 =
  // 2.5, cut to index 2, the middle one; twenty give 0.5 * 19 + 0.5 = 10, the eleventh smallest.
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// A child process whose peak memory is read when it is reaped.
class Child {
 public:
  // Starts the program at once, with standard error discarded and standard output discarded unless
  // a file is given, so a terminal's speed does not enter the figures. The program is taken as a
  // path; PATH is not searched.
  Child(const std::filesystem::path& program, const std::vector<std::string>& args,
        const std::filesystem::path& input = "/dev/null", const std::filesystem::path& output = "/dev/null") {
    std::vector<std::string> texts{program.string()};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of texts, so texts has to be complete before this loop: a later
    // insertion could move the strings and leave the pointers dangling. The array must end with a
    // null pointer.
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns an error number rather than setting errno, and 0 means that the child
    // was started.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + program.string());
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  // Ends a child that nobody waited for, as when listener_peak throws on its time limit. SIGKILL
  // cannot be caught, so the wait that follows does not hang on a child that ignores requests to
  // stop.
  ~Child() {
    // After wait() pid_ is -1, and kill with -1 would signal every process this user may signal,
    // so the test matters for more than tidiness.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }
  // A copy would own the same pid, and both objects would then try to kill and reap it.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Asks the child to end but does not reap it; wait() must follow to collect the memory figure.
  // Call it before wait(), while pid_ still names the child.
  void stop() const { ::kill(pid_, SIGTERM); }
  // Reaps the child; its peak resident memory in MiB.
  double wait() {
    int status = 0;
    // wait4 fills in the usage of this one child. getrusage with RUSAGE_CHILDREN would give the
    // largest peak among all children reaped so far, so one big child would hide the later ones.
    rusage usage{};
    ::wait4(pid_, &status, 0, &usage);
    pid_ = -1;
    // A child ended by a signal is reported as a shell does it: SIGTERM, signal 15, becomes 128 +
    // 15 = 143.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Linux counts ru_maxrss in KiB, so 51200 becomes 50.0 MiB.
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
  }
  int status() const { return status_; }

 private:
  pid_t pid_ = -1;
  // Stays -1 until wait() has reaped the child.
  int status_ = -1;
};

// ---- SQLite, plainly ----

sqlite3* open_db(const std::filesystem::path& file, bool read_only = false) {
  sqlite3* db = nullptr;
  const int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // The caller owns the returned handle and closes it with sqlite3_close once its statements are
  // finalized.
  if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) throw std::runtime_error("cannot open " + file.string());
  // A listener may hold the same spool open while pending_in reads it, so a lock is waited for, up
  // to 5000 ms, before a call fails as busy.
  sqlite3_exec(db, "PRAGMA busy_timeout = 5000", nullptr, nullptr, nullptr);
  return db;
}

void exec_sql(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("SQL failed: ") + sqlite3_errmsg(db));
  }
}

// Uses the system clock, unlike ms_since, because these values are stored in databases that other
// processes read as epoch times.
std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A perch whose spool holds count pending messages of about 100 bytes.
void fill_spool(const std::filesystem::path& perch, int count) {
  std::filesystem::create_directories(perch);
  sqlite3* db = open_db(perch / "spool.db");
  // WAL mode is recorded in the database file, so later connections to this spool use it too. It
  // has to be set before BEGIN, as the mode cannot change inside a transaction.
  exec_sql(db, "PRAGMA journal_mode = WAL");
  exec_sql(db,
           "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
           "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
           "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0)");
  // One transaction for all the rows: without it each insert would commit by itself, and filling
  // 100,000 rows would take far longer.
  exec_sql(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO messages (from_id, body, created_at) VALUES (?1, ?2, ?3)", -1, &insert, nullptr);
  const std::int64_t now = now_secs();
  for (int i = 0; i < count; ++i) {
    const std::string from = fmt::format("sender-{}", i % 7);
    const std::string body = fmt::format("message {} of the queue, with some text to make it a line of a size", i);
    // SQLITE_TRANSIENT makes SQLite copy the text, since from and body are destroyed at the end of
    // each pass.
    sqlite3_bind_text(insert, 1, from.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, body.c_str(), -1, SQLITE_TRANSIENT);
    // Spreads the times one second apart, oldest first, all in the past: with a count of 1000, row
    // 0 is dated 1000 seconds ago and row 999 one second ago.
    sqlite3_bind_int64(insert, 3, now - count + i);
    sqlite3_step(insert);
    // A statement must be reset before it can be bound and stepped again; the next pass overwrites
    // all three bindings.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  exec_sql(db, "COMMIT");
  sqlite3_close(db);
}

// Opens and closes its own connection at each call, so each poll sees what the listener has
// committed by then.
std::int64_t pending_in(const std::filesystem::path& perch) {
  sqlite3* db = open_db(perch / "spool.db");
  sqlite3_stmt* count = nullptr;
  sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM messages WHERE delivered = 0", -1, &count, nullptr);
  // Remains -1 if the count cannot be read, so a caller that waits for 0 keeps polling instead of
  // taking a failure for an empty spool.
  std::int64_t pending = -1;
  if (sqlite3_step(count) == SQLITE_ROW) pending = sqlite3_column_int64(count, 0);
  sqlite3_finalize(count);
  sqlite3_close(db);
  return pending;
}

// ---- The references ----

// Streams the pending rows of a spool: each printed as it is read, then all
// marked delivered.
int reference_drain(const std::filesystem::path& spool) {
  sqlite3* db = open_db(spool);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 "
                         "ORDER BY id", -1, &select, nullptr);
  // Ids start at 1, so with no pending rows the update below compares with 0 and marks nothing.
  std::int64_t last = 0;
  while (sqlite3_step(select) == SQLITE_ROW) {
    last = sqlite3_column_int64(select, 0);
    // Each row is printed before the next step, as the text pointers are valid only until then.
    // Nothing is collected, so memory does not grow with the number of rows, which is what makes
    // this a fair floor for the listener's peak.
    std::printf("<EVENT type=\"msg\" from=\"%s\">%s</EVENT>\n", sqlite3_column_text(select, 1),
                sqlite3_column_text(select, 2));
  }
  sqlite3_finalize(select);
  sqlite3_stmt* mark = nullptr;
  // The bound on the id leaves a row pending if it was added after the select had finished, since
  // it was never printed.
  sqlite3_prepare_v2(db, "UPDATE messages SET delivered = 1 WHERE delivered = 0 AND id <= ?1", -1, &mark, nullptr);
  sqlite3_bind_int64(mark, 1, last);
  sqlite3_step(mark);
  sqlite3_finalize(mark);
  sqlite3_close(db);
  std::fflush(stdout);
  return 0;
}

// Selects the undelivered rows and prints each.
int reference_list(const std::filesystem::path& spool) {
  // Read-only, so the rows stay undelivered and the same spool can be listed again in the next
  // round.
  sqlite3* db = open_db(spool, true);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id", -1,
                     &select, nullptr);
  while (sqlite3_step(select) == SQLITE_ROW) {
    std::printf("%lld\t%lld\t%s\t%s\n", static_cast<long long>(sqlite3_column_int64(select, 0)),
                static_cast<long long>(sqlite3_column_int64(select, 3)), sqlite3_column_text(select, 1),
                sqlite3_column_text(select, 2));
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return 0;
}

// Reads the registry rows and every perch's record, and prints a line each.
int reference_status(const std::filesystem::path& home) {
  const std::filesystem::path veskery = home / "veskery";
  sqlite3* db = open_db(veskery / ".registry", true);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, address, pid, started FROM agents ORDER BY id", -1, &select, nullptr);
  while (sqlite3_step(select) == SQLITE_ROW) {
    std::printf("%s %s %lld\n", sqlite3_column_text(select, 0), sqlite3_column_text(select, 1),
                static_cast<long long>(sqlite3_column_int64(select, 2)));
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  for (const auto& entry : std::filesystem::directory_iterator(veskery)) {
    // The veskery also holds plain files, the registry among them; a perch is a directory.
    if (!entry.is_directory()) continue;
    std::ifstream in(entry.path() / "info.json");
    // With exceptions turned off, a missing or malformed record parses to a discarded value, which
    // is not an object, and the perch is skipped by the next line.
    const auto record = nlohmann::json::parse(in, nullptr, false);
    if (record.is_object()) std::printf("%s %s\n", record.value("vesk_id", "").c_str(), record.value("mode", "").c_str());
  }
  return 0;
}

// ---- The rows ----

struct Bench {
  std::filesystem::path vesk = VESK_EXECUTABLE_PATH;
  // The absolute path of this program, started again with a --reference option so that each
  // reference is measured as a process of its own, like vesk.
  std::filesystem::path self;
  std::filesystem::path dir;
  // What perch() builds on. It must agree with TANDREL_HOME in the environment, or the children
  // and this process would look at different spools.
  std::filesystem::path home;

  std::filesystem::path perch(const std::string& id) const { return home / "veskery" / id; }

  // A listener of the id until stop; waits until condition holds first.
  template <typename Condition>
  double listener_peak(const std::string& id, Condition condition) const {
    // Starts the listener first and then polls the condition every 20 ms, so a condition may
    // itself act on the running listener, as those in message_rows do. After two minutes it
    // throws, and the destructor of listener kills the child.
    Child listener(vesk, {"poll", id, "listen", "--interval-ms", "100"});
    const auto started = steady_clock::now();
    while (!condition()) {
      if (ms_since(started) > 120'000) throw std::runtime_error("the listener of " + id + " never got there");
      std::this_thread::sleep_for(20ms);
    }
    listener.stop();
    return listener.wait();
  }

  // The time runs from before the spawn until the child is reaped, so process start and exit are
  // included on both sides of a ratio.
  double timed(const std::filesystem::path& program, const std::vector<std::string>& args) const {
    const auto started = steady_clock::now();
    Child child(program, args);
    (void)child.wait();
    return ms_since(started);
  }
};

// The listener and the reference each get a spool of their own with equal rows, because draining
// marks the rows delivered and the second reader would find nothing. The listener counts as done
// when no row is pending.
void drain_rows(const Bench& bench) {
  fmt::print("1. the start-up drain: peak memory of the listener beside a reference that streams the rows\n");
  for (const int count : {1000, 10000, 100000}) {
    const std::string id = fmt::format("drain-{}", count);
    const std::string reference_id = id + "-reference";
    fill_spool(bench.perch(id), count);
    fill_spool(bench.perch(reference_id), count);
    const double listener =
        bench.listener_peak(id, [&] { return pending_in(bench.perch(id)) == 0; });
    Child reference(bench.self, {"--reference-drain", (bench.perch(reference_id) / "spool.db").string()});
    const double streamed = reference.wait();
    const double ratio = listener / streamed;
    fmt::print("   {:>7} queued: listener {:7.1f} MiB, reference {:6.1f} MiB: {:.2f}x{}\n", count, listener, streamed,
               ratio, count == 100000 ? fmt::format(" (goal <= 1.5x: {})", ratio <= 1.5 ? "met" : "not met") : "");
  }
}

void spool_rows(const Bench& bench) {
  fmt::print("2. vesk spool beside a bare select-and-print of the same rows (p50 of 5)\n");
  for (const int count : {1000, 10000, 100000}) {
    const std::string id = fmt::format("list-{}", count);
    fill_spool(bench.perch(id), count);
    std::vector<double> listed, bare;
    // The two commands take turns, so a slow spell of the machine falls on both sets of samples
    // and not on one alone.
    for (int i = 0; i < 5; ++i) {
      listed.push_back(bench.timed(bench.vesk, {"spool", id}));
      bare.push_back(bench.timed(bench.self, {"--reference-list", (bench.perch(id) / "spool.db").string()}));
    }
    const double ratio = percentile(listed, 0.5) / percentile(bare, 0.5);
    fmt::print("   {:>7} rows: vesk spool {:8.2f} ms, bare {:7.2f} ms: {:.2f}x{}\n", count, percentile(listed, 0.5),
               percentile(bare, 0.5), ratio,
               count == 100000 ? fmt::format(" (goal <= 3x: {})", ratio <= 3 ? "met" : "not met") : "");
  }
}

// Listeners as status sees running ones: a record naming this process (whose
// image name begins with vesk), a registry row, an idle marker and a spool
// with one message waiting.
void make_listeners(const Bench& bench, int count) {
  const std::filesystem::path registry = bench.home / "veskery" / ".registry";
  sqlite3* db = open_db(registry);
  exec_sql(db, "PRAGMA journal_mode = WAL");
  exec_sql(db, "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL, "
               "started TEXT NOT NULL, registered_ms INTEGER)");
  for (int i = 0; i < count; ++i) {
    const std::string id = fmt::format("l{:03}", i);
    fill_spool(bench.perch(id), 1);
    // An unnamed stream creates the file and closes it at the end of the statement; the empty file
    // itself is the marker.
    std::ofstream(bench.perch(id) / ".idle-ready");
    std::ofstream(bench.perch(id) / "ready");
    std::ofstream(bench.perch(id) / "info.json")
        << nlohmann::json{{"vesk_id", id},       {"started", "2027-01-04 06:00:00 PT"}, {"mode", "msg"},
                          {"pid", ::getpid()},   {"session_id", "s-" + id},              {"state", "live"},
                          {"cwd", "/src/proj"}}
               .dump();
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO agents VALUES (?1, ?2, ?3, '2027-01-04 06:00:00 PT', ?4)", -1,
                       &insert, nullptr);
    // Gives each listener a different port, from 20000 for the first to 20099 for the hundredth.
    // Nothing here listens on them.
    const std::string address = fmt::format("127.0.0.1:{}", 20000 + i);
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, address.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 3, ::getpid());
    sqlite3_bind_int64(insert, 4, now_secs() * 1000);
    sqlite3_step(insert);
    sqlite3_finalize(insert);
  }
  sqlite3_close(db);
}

void status_rows(const Bench& base) {
  fmt::print("3. vesk status beside a reference that reads the registry rows and the records alone (p50 of 20)\n");
  for (const int count : {1, 10, 100}) {
    // Works on a copy so that base keeps its home, to which TANDREL_HOME is set back after the
    // loop. Each count has a fresh home, since the main one already holds the perches of the
    // earlier parts, which status would otherwise meet too.
    Bench bench = base;
    bench.home = base.dir / fmt::format("status-home-{}", count);
    std::filesystem::create_directories(bench.home / "veskery");
    std::filesystem::create_directories(bench.home / "pulses");
    std::filesystem::permissions(bench.home, std::filesystem::perms::owner_all);
    std::filesystem::permissions(bench.home / "veskery", std::filesystem::perms::owner_all);
    std::filesystem::permissions(bench.home / "pulses", std::filesystem::perms::owner_all);
    // Must come after the directories are made, as the registry is opened inside veskery and
    // SQLite does not create missing directories.
    make_listeners(bench, count);
    ::setenv("TANDREL_HOME", bench.home.c_str(), 1);
    std::vector<double> status, reference;
    for (int i = 0; i < 20; ++i) {
      status.push_back(bench.timed(bench.vesk, {"status"}));
      reference.push_back(bench.timed(bench.self, {"--reference-status", bench.home.string()}));
    }
    const double ratio = percentile(status, 0.5) / percentile(reference, 0.5);
    fmt::print("   {:>3} listeners: vesk status {:6.2f} ms, reference {:6.2f} ms: {:.2f}x{}\n", count,
               percentile(status, 0.5), percentile(reference, 0.5), ratio,
               count == 100 ? fmt::format(" (goal <= 3x: {})", ratio <= 3 ? "met" : "not met") : "");
  }
  ::setenv("TANDREL_HOME", base.home.c_str(), 1);
}

// Works by difference: each size is measured in the same way as a 16-byte message, and the
// baseline peak is subtracted, so what remains is the cost of the message and not of the process.
void message_rows(const Bench& bench) {
  fmt::print("4. one message: what it adds to the peak memory of the listener that shows it and of vesk send, beside "
             "its size (the same with a message of 16 bytes is the baseline)\n");
  const auto file_of = [&](std::size_t size) {
    const std::filesystem::path file = bench.dir / fmt::format("message-{}", size);
    std::ofstream out(file, std::ios::binary);
    std::string text(size, 'a');
    // Puts a line feed at offsets 0, 64, 128 and so on, so the text is made of lines of 63
    // letters: 1024 bytes hold 16 line feeds.
    for (std::size_t i = 0; i < size; i += 64) text[i] = '\n';
    out << text;
    return file;
  };
  // The peaks of one message size, all in MiB; peaks_for fills one for the baseline and one for
  // each row.
  struct Peak {
    double listener = 0;
    double send = 0;
    double busy_listener = 0;  // queued while its session was busy, then shown
  };
  // vesk send reads the message from a pipe, as from another program's
  // output, where its size is not known beforehand.
  const auto send_through_pipe = [&](const std::string& id, const std::filesystem::path& message) {
    // The pipe has a fixed name and is made anew for each send, as mkfifo fails if the path
    // exists. Sends therefore must not overlap.
    const std::filesystem::path pipe = bench.dir / "message-pipe";
    std::filesystem::remove(pipe);
    ::mkfifo(pipe.c_str(), 0600);
    // Opening a FIFO blocks until the other end is opened too. The child opens its end while it is
    // being spawned, so the writer has to run already, in its own thread.
    std::thread writer([&] {
      std::ifstream in(message, std::ios::binary);
      std::ofstream out(pipe, std::ios::binary);
      out << in.rdbuf();
    });
    Child send(bench.vesk, {"send", id, "-", "--from", "bench"}, pipe);
    const double peak = send.wait();
    writer.join();
    // A failed send would leave a meaningless peak, so it ends the benchmark. The writer is joined
    // first, because destroying a thread that can still be joined terminates the program.
    if (send.status() != 0) throw std::runtime_error(fmt::format("vesk send to {} ended with {}", id, send.status()));
    return peak;
  };
  const auto peaks_for = [&](std::size_t size) {
    // The size is part of the id, so each size gets two new perches, the plain one and the busy
    // one, with no rows left from another size.
    const std::string id = fmt::format("big-{}", size);
    const std::filesystem::path message = file_of(size);
    Peak peak;
    // The condition does the sending: it answers false until the idle marker appears, then sends
    // once, stores the peak of vesk send and answers true, which ends the polling.
    peak.listener = bench.listener_peak(id, [&] {
      if (!std::filesystem::exists(bench.perch(id) / ".idle-ready")) return false;
      peak.send = send_through_pipe(id, message);
      return true;
    });
    // Its session busy: the message waits in the spool, and is shown once
    // the session is idle again.
    const std::string busy = id + "-busy";
    // The condition below is called again and again, and this flag lets it send once and from then
    // on watch the spool.
    bool sent = false;
    peak.busy_listener = bench.listener_peak(busy, [&] {
      const std::filesystem::path marker = bench.perch(busy) / ".idle-ready";
      if (!sent) {
        if (!std::filesystem::exists(marker)) return false;
        // The order matters: the marker is removed before the send so that the session looks busy
        // when the message arrives, and is put back afterwards so that the waiting message can be
        // shown.
        std::filesystem::remove(marker);
        (void)send_through_pipe(busy, message);
        std::ofstream{marker};
        sent = true;
        return false;
      }
      // The send has succeeded by now, so a count of 0 means that the row was delivered and not
      // that it has yet to arrive.
      return pending_in(bench.perch(busy)) == 0;
    });
    return peak;
  };
  const Peak baseline = peaks_for(16);
  constexpr double kMiB = 1024.0 * 1024.0;
  // The largest message a listener takes: its frame, the sender's name and
  // two line feeds included, is 16 MiB.
  constexpr std::size_t kLargest = 16 * 1024 * 1024 - std::string_view("__REPLY_TO__:bench\n\n").size();
  for (const std::size_t size : {std::size_t{1024}, std::size_t{1024 * 1024}, kLargest}) {
    const Peak peak = peaks_for(size);
    const double message_mib = static_cast<double>(size) / kMiB;
    // Added memory per byte of message: a listener that peaks 2 MiB above the baseline for a
    // message of 1 MiB gives 2.00x.
    const double listener_ratio = (peak.listener - baseline.listener) / message_mib;
    const double send_ratio = (peak.send - baseline.send) / message_mib;
    const bool goal_row = size == kLargest;
    const double busy_ratio = (peak.busy_listener - baseline.busy_listener) / message_mib;
    // 1 KiB is 1/1024 MiB, so a chance difference of 0.1 MiB would already read as about 102x;
    // such a row shows the differences without ratios.
    if (size < 1024 * 1024) {
      // Too small to tell from the noise of a process's memory.
      fmt::print("   {:>8} bytes: listener +{:6.1f} MiB, queued first +{:6.1f} MiB, vesk send +{:6.1f} MiB\n", size,
                 peak.listener - baseline.listener, peak.busy_listener - baseline.busy_listener,
                 peak.send - baseline.send);
      continue;
    }
    const auto verdict = [](double ratio) { return ratio <= 2.5 ? "met" : "not met"; };
    fmt::print("   {:>8} bytes: listener +{:6.1f} MiB ({:.2f}x), queued first +{:6.1f} MiB ({:.2f}x), vesk send "
               "+{:6.1f} MiB ({:.2f}x){}\n",
               size, peak.listener - baseline.listener, listener_ratio, peak.busy_listener - baseline.busy_listener,
               busy_ratio, peak.send - baseline.send, send_ratio,
               goal_row ? fmt::format(" (goal <= 2.5x: {}, {}, {})", verdict(listener_ratio), verdict(busy_ratio),
                                      verdict(send_ratio))
                        : "");
  }
  fmt::print("   baseline: listener {:.1f} MiB, queued first {:.1f} MiB, vesk send {:.1f} MiB\n", baseline.listener,
             baseline.busy_listener, baseline.send);
}

// Prepares a private home and environment before the first child starts, then runs the four parts
// one after another, so no two measurements compete for the machine.
int run(const std::filesystem::path& self) {
  Bench bench;
  bench.self = self;
  // The process id in the name keeps two benchmarks running at the same time out of each other's
  // files.
  bench.dir = std::filesystem::temp_directory_path() / fmt::format("vesk-size-bench-{}", ::getpid());
  bench.home = bench.dir / "home";
  std::filesystem::create_directories(bench.home);
  std::filesystem::permissions(bench.home, std::filesystem::perms::owner_all);
  ::setenv("TANDREL_HOME", bench.home.c_str(), 1);
  ::unsetenv("CLAUDE_CODE_SESSION_ID");
  ::unsetenv("CLAUDE_PID");
  std::filesystem::current_path(bench.dir);
  drain_rows(bench);
  spool_rows(bench);
  status_rows(bench);
  message_rows(bench);
  std::error_code ignored;
  // Leaves the directory before it is deleted, so the process does not stand in a removed one.
  // Errors in cleaning up are ignored, as the results are already printed.
  std::filesystem::current_path(std::filesystem::temp_directory_path(), ignored);
  std::filesystem::remove_all(bench.dir, ignored);
  return 0;
}

}  // namespace
}  // namespace tandrel

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The reference modes return before run() is reached, so such a child neither makes a home nor
    // starts children, and its figures hold just the reference work.
    if (args.size() == 2 && args[0] == "--reference-drain") return tandrel::reference_drain(args[1]);
    if (args.size() == 2 && args[0] == "--reference-list") return tandrel::reference_list(args[1]);
    if (args.size() == 2 && args[0] == "--reference-status") return tandrel::reference_status(args[1]);
    // The path is made absolute before run() changes the working directory; a relative argv[0]
    // would no longer lead to the program when the references are started.
    return tandrel::run(std::filesystem::absolute(argv[0]));
  } catch (const std::exception& fault) {
    std::fprintf(stderr, "vesk_size_bench: %s\n", fault.what());
    return 1;
  }
}
