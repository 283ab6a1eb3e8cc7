// What the commands that start a listener or send to one cost, each beside a
// reference measured in the same run, runs interleaved:
//  1. vesk send to a running listener, from its start to its reaped end,
//     beside vesk --version (goal: at most 3 times), also with thousands of
//     other loopback connections open on the machine (the send's cost must
//     not grow with them), and beside the frame alone sent from here;
//  2. vesk poll and vesk session, from their start until their registry row
//     can be read, beside a reference process that does the same file and
//     socket work plainly (perch directories, ready, the record written and
//     renamed, the status file, the spool opened with its table, a loopback
//     listening socket, the registry row; for a session also the claims file
//     read, locked and replaced) and nothing else (goal: at most 2 times).
// Compare the ratios, not the times, with other machines.
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/wire/endpoint.h"
#include "common/wire/frame_decoder.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Samples per row. The loops add one sample to each of their rows per pass, so a row and its
// reference always hold equally many.
constexpr int kRuns = 40;

// Takes the nearest rank of a sorted copy, so the caller keeps its samples in the order they were
// taken. Needs at least one value, as size() - 1 would wrap around on an empty list.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  // Adding 0.5 before the cut rounds to the nearest index. With 40 values, p = 0.5 gives 19.5 +
  // 0.5 = 20, the 21st smallest, and p = 0.9 gives 35.1 + 0.5 = 35.6, cut to 35.
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double ms_since(steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(steady_clock::now() - start).count();
}

// Starts a program with its input and outputs on the null device, so no child's output mixes with
// the printed table. The caller owns the returned process.
platform::ChildProcess start(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const platform::EnvironmentList& env, const std::filesystem::path& dir = {}) {
  auto child = platform::spawn(platform::SpawnRequest{program, args, env, dir, platform::StreamTarget::null_device(),
                                                      platform::StreamTarget::null_device(),
                                                      platform::StreamTarget::null_device()});
  if (!child) throw std::runtime_error("cannot start " + program.string() + ": " + child.error().message());
  return std::move(*child);
}

double timed_run(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const platform::EnvironmentList& env) {
  // The clock starts before the spawn and stops after the wait, so creating and reaping the
  // process count as part of the command's cost.
  const auto started = steady_clock::now();
  auto child = start(program, args, env);
  const auto status = child.wait();
  const double took = ms_since(started);
  // A run that fails ends the whole benchmark, since a command that gives up early would otherwise
  // enter the row as a fast sample.
  if (!status || *status != 0) throw std::runtime_error(program.string() + " did not exit with 0");
  return took;
}

// Whether the registry holds a row for the id, read without a writer's work.
bool has_row(const std::filesystem::path& registry, const std::string& id) {
  sqlite3* db = nullptr;
  // Read-only mode never creates the file, so before the listener has made its registry the open
  // fails and the answer is simply false.
  const std::string uri = "file:" + registry.string() + "?mode=ro";
  bool found = false;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    // This also fails while the file exists but its agents table does not. That too counts as no
    // row yet, and the caller asks again.
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM agents WHERE id = ?1", -1, &statement, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      found = sqlite3_step(statement) == SQLITE_ROW;
    }
    // Finalizing a null statement does nothing, so this line also serves the case where the
    // prepare failed.
    sqlite3_finalize(statement);
  }
  // A failed open can still leave a handle behind, so the close stands outside the check.
  sqlite3_close(db);
  return found;
}

// From the start of the program until the id's row can be read; the
// process is killed afterwards.
double until_registered(const std::filesystem::path& program, const std::vector<std::string>& args,
                        const platform::EnvironmentList& env, const std::filesystem::path& dir,
                        const std::filesystem::path& registry, const std::string& id) {
  // The id must be new to the registry: a row left by an earlier run would end the wait at once.
  // That is why each run of each kind gets an id of its own, such as p3, rp3, s3, rs3 and g3.
  const auto started = steady_clock::now();
  auto child = start(program, args, env, dir);
  while (!has_row(registry, id)) {
    if (ms_since(started) > 10'000) throw std::runtime_error(program.string() + " never registered " + id);
    // The sleep bounds how finely the end can be seen. A program and its reference are polled in
    // the same way, so both carry the same overshoot.
    std::this_thread::sleep_for(200us);
  }
  // The time is computed before child is destroyed, so ending the process is not part of the
  // sample.
  return ms_since(started);
}

// ---- The references: the same file and socket work, done plainly ----

void exec_sql(sqlite3* db, const char* sql) {
  // Without a callback the rows of a SELECT are stepped through and dropped, so a query still
  // costs its full run.
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("SQL failed: ") + sqlite3_errmsg(db));
  }
}

// Opens a database in WAL mode, creating it if needed. The caller closes the handle.
sqlite3* open_shared(const std::filesystem::path& file) {
  // Creating the file here first gives it owner-only permissions, which SQLite's own creation
  // would leave to its default mode. O_EXCL makes the open fail on an existing file, which is then
  // left as it is.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot open " + file.string());
  }
  // Set first, so that later statements on this connection wait up to 5 seconds for another
  // process's lock.
  exec_sql(db, "PRAGMA busy_timeout = 5000");
  exec_sql(db, "PRAGMA journal_mode = WAL");
  return db;
}

void write_text(const std::filesystem::path& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // A short write counts as a failure. Empty text passes, since 0 bytes written equals its size,
  // and leaves an empty file, as for ready.
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot write " + file.string());
  }
  ::close(fd);
}

// Writes a sibling file and renames it over the target. Both lie in one directory and so on one
// file system, where the rename swaps them in one step and a reader sees either the old text or
// the new one, never a part.
void replace_text(const std::filesystem::path& file, const std::string& text) {
  write_text(file.string() + ".tmp", text);
  std::filesystem::rename(file.string() + ".tmp", file);
}

// Runs in a child process of this same program, started by until_registered. It does its work,
// writes its row last and then sleeps until the parent ends it.
int reference_listener(const std::string& id, bool session) {
  const std::filesystem::path home = platform::get_env("TANDREL_HOME").value();
  const std::filesystem::path veskery = home / "veskery";
  if (session) {
    // The home directory must exist by now. It does, because run() starts these processes only
    // after it has read the first listener's row from a registry below it.
    const std::filesystem::path claims = home / "sessions.json";
    std::string text;
    std::ifstream(claims) >> text;
    // The lock sits on a file of its own because replace_text puts a new file in the place of the
    // claims. A lock on the claims file itself would stay with the replaced one, and the next
    // process would lock another file. Closing the descriptor releases it.
    const int lock = ::open((claims.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ::flock(lock, LOCK_EX);
    replace_text(claims, fmt::format(R"({{"{}": {{"session_id": "s", "client_pid": 1, "project_dir": "/p"}}}})", id));
    ::close(lock);
  }
  const std::filesystem::path perch = veskery / id;
  // Creates the perch and its missing parents in one call, among them the veskery directory in
  // which the registry is opened further down.
  std::filesystem::create_directories(perch / "inbox");
  write_text(perch / "ready", "");
  replace_text(perch / "info.json",
               fmt::format(R"({{"vesk_id":"{}","started":"2027-01-04 06:00:00 PT","mode":"msg","pid":{},)"
                           R"("session_id":"s","state":"live","parent_pid":1,"cwd":"/p"}})",
                           id, ::getpid()));
  write_text(perch / "status", fmt::format("STATUS:{} pid={} mode=msg", id, ::getpid()));
  sqlite3* spool = open_shared(perch / "spool.db");
  exec_sql(spool,
           "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
           "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
           "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0)");
  exec_sql(spool, "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0");
  // Closing the last connection to a WAL database folds the log back into the file. This happens
  // before the row is written, so it is within the measured time.
  sqlite3_close(spool);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port lets the kernel pick a free one. getsockname then writes the choice back into
  // address, from which the row's text is built.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4096) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // The process ends without a row, so the parent notices only when its 10 second limit passes.
    return 1;
  }
  // The registry comes last because the parent stops its clock at the row: whatever is done before
  // the insert is measured, whatever follows is not.
  sqlite3* registry = open_shared(veskery / ".registry");
  exec_sql(registry,
           "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL, "
           "started TEXT NOT NULL, registered_ms INTEGER)");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(registry, "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)",
                     -1, &insert, nullptr);
  const std::string text = fmt::format("127.0.0.1:{}", ntohs(address.sin_port));
  sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(insert, 2, text.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(insert, 3, ::getpid());
  sqlite3_bind_text(insert, 4, "2027-01-04 06:00:00 PT", -1, SQLITE_TRANSIENT);
  // Outside a transaction the insert commits with this step, and from then on has_row can see it.
  sqlite3_step(insert);
  sqlite3_finalize(insert);
  sqlite3_close(registry);
  ::pause();
  // Reached only when a signal handler has run and returned; the parent's kill ends the process
  // inside the pause.
  return 0;
}

// ---- The rows ----

struct Row {
  std::string name;
  std::vector<double> ms;
  // The median, so that a few slow runs do not move the ratio. Needs at least one sample.
  double p50() const { return percentile(ms, 0.5); }
};

// Prints a row, and with a reference also its ratio and verdict. Without one the goal is not used,
// so callers pass 0.
void print_row(const Row& row, const Row* reference, double goal) {
  fmt::print("{:<62} p50 {:>7.2f} ms  p90 {:>7.2f} ms", row.name, row.p50(), percentile(row.ms, 0.9));
  if (reference) {
    // Medians of 12 ms and 5 ms give 2.40x, which meets a goal of 3. The verdict uses the
    // unrounded ratio, so 3.004 prints as 3.00x and is still not met.
    const double ratio = row.p50() / reference->p50();
    fmt::print("  {:.2f}x the reference (goal <= {:.0f}x: {})", ratio, goal, ratio <= goal ? "met" : "not met");
  }
  fmt::print("\n");
}

// Loopback connections held open by this process, so that the machine's
// tables hold that many more entries.
class CrowdOfConnections {
 public:
  // Connects to its own listener and keeps both ends open, so count connections take twice as many
  // descriptors.
  explicit CrowdOfConnections(int count)
      : listener_(platform::TcpListener::bind_loopback(platform::max_listen_backlog()).value()) {
    const auto address = platform::parse_socket_address(listener_.local_address().value()).value();
    for (int i = 0; i < count; ++i) {
      auto stream = platform::TcpStream::connect(address, 2s);
      // A refused connection ends the filling early instead of failing the benchmark; size() then
      // tells how many are really held.
      if (!stream) break;
      held_.push_back(std::move(*stream));
      // Takes in the waiting connections after every 256, at i = 255, 511 and so on, so that they
      // do not pile up in the backlog. With 5,000 the last such turn comes after 4,864, and the
      // drain below the loop takes the other 136.
      if (i % 256 == 255) drain();
    }
    drain();
  }
  // Counts sockets, not connections: 5,000 complete connections give 10,000.
  std::size_t size() const { return held_.size(); }

 private:
  void drain() {
    while (auto accepted = listener_.accept()) held_.push_back(std::move(*accepted));
  }
  platform::TcpListener listener_;
  std::vector<platform::TcpStream> held_;
};

// self is the path of this program, which is started again for the reference processes.
int run(const std::filesystem::path& self) {
  const std::filesystem::path vesk = VESK_EXECUTABLE_PATH;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("vesk-command-bench-{}", platform::current_pid());
  const std::filesystem::path home = dir / "home";
  std::filesystem::create_directories(dir / "projects");
  // Must come before the environment is copied, since the children find the home directory through
  // that copy.
  platform::set_env("TANDREL_HOME", home.string());
  platform::EnvironmentList env = platform::environment();
  // Values inherited from a session the benchmark was started in must not reach the children. The
  // session runs below add their own.
  for (const char* name : {"CLAUDE_CODE_SESSION_ID", "CLAUDE_PID", "CLAUDE_PROJECT_DIR", "VESK_SESSION_ID"}) {
    std::erase_if(env, [&](const auto& entry) { return entry.first == name; });
  }
  const std::filesystem::path registry = home / "veskery" / ".registry";

  // 1. Sends to a running listener.
  std::optional<platform::ChildProcess> listener = start(vesk, {"poll", "target", "listen"}, env, dir);
  const auto wait_start = steady_clock::now();
  // Waits for the file as well as the row, so the first send is not timed while the listener is
  // still starting up.
  while (!has_row(registry, "target") || !std::filesystem::exists(home / "veskery" / "target" / ".idle-ready")) {
    if (ms_since(wait_start) > 10'000) throw std::runtime_error("the listener never registered");
    std::this_thread::sleep_for(1ms);
  }
  std::string address_text;
  {
    sqlite3* db = nullptr;
    sqlite3_open_v2(("file:" + registry.string() + "?mode=ro").c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                    nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT address FROM agents WHERE id = 'target'", -1, &statement, nullptr);
    // The column's text belongs to the statement and is gone after the finalize, so it is copied
    // into the string here.
    if (sqlite3_step(statement) == SQLITE_ROW) address_text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
  }
  const auto address = platform::parse_socket_address(address_text).value();
  // Measures the exchange without starting a process. The one-byte read serves only to wait until
  // the listener ends the connection, or for 5 seconds at most.
  const auto frame_alone = [&] {
    const auto started = steady_clock::now();
    auto stream = platform::TcpStream::connect(address, 2s).value();
    (void)write_frame(stream, "bench", "a frame alone");
    (void)stream.read_exact(1, steady_clock::now() + 5s);
    return ms_since(started);
  };
  Row version{"reference: vesk --version", {}};
  Row send{"vesk send to a running listener", {}};
  Row frame{"the frame alone, from this process (connect, frame, its end)", {}};
  // Taking turns spreads a change in the machine's load over all three rows instead of putting it
  // on one.
  for (int i = 0; i < kRuns; ++i) {
    version.ms.push_back(timed_run(vesk, {"--version"}, env));
    send.ms.push_back(timed_run(vesk, {"send", "target", fmt::format("message {}", i), "--from", "bench"}, env));
    frame.ms.push_back(frame_alone());
  }
  // The reference is measured again under the crowd, so the ratio shows what the connections add
  // to a send beyond what they add to starting any process.
  Row crowded_version{"reference: vesk --version", {}};
  Row crowded_send{"", {}};
  {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // The crowd needs about 10,000 descriptors, more than a usual soft limit. A process may raise
    // its soft limit up to the hard one without privileges.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    // Lives only in this block, so the connections are closed again before the listener starts of
    // part 2 are timed.
    const CrowdOfConnections crowd(5000);
    crowded_send.name = fmt::format("vesk send, {} more loopback sockets open", crowd.size());
    for (int i = 0; i < kRuns; ++i) {
      crowded_version.ms.push_back(timed_run(vesk, {"--version"}, env));
      crowded_send.ms.push_back(timed_run(vesk, {"send", "target", fmt::format("crowd {}", i), "--from", "bench"}, env));
    }
  }
  listener.reset();  // killed and reaped

  // 2. Starting a listener, until its row can be read.
  Row poll{"vesk poll <id> listen, start to registered", {}};
  Row poll_reference{"reference: the same file and socket work", {}};
  Row session{"vesk session, start to registered", {}};
  Row session_reference{"reference: the same, with the claims file", {}};
  Row session_in_repository{"vesk session in a git repository (git run twice)", {}};
  std::vector<platform::ChildProcess> running;
  for (int i = 0; i < kRuns; ++i) {
    const std::string id = fmt::format("p{}", i);
    poll.ms.push_back(until_registered(vesk, {"poll", id, "listen"}, env, dir, registry, id));
    poll_reference.ms.push_back(
        until_registered(self, {"--reference-listener", "r" + id}, env, dir, registry, "r" + id));

    // The session command is given no id, and the row waited for bears the name of its directory:
    // s3 for the run in projects/s3.
    const std::filesystem::path project = dir / "projects" / fmt::format("s{}", i);
    std::filesystem::create_directories(project);
    platform::EnvironmentList session_env = env;
    session_env.emplace_back("CLAUDE_CODE_SESSION_ID", fmt::format("bench-session-{}", i));
    // This process outlives each session it starts, so the pid handed over belongs to a live
    // process throughout.
    session_env.emplace_back("CLAUDE_PID", std::to_string(platform::current_pid()));
    session.ms.push_back(until_registered(vesk, {"session"}, session_env, project, registry, fmt::format("s{}", i)));
    session_reference.ms.push_back(until_registered(self, {"--reference-session-listener", fmt::format("rs{}", i)},
                                                    env, dir, registry, fmt::format("rs{}", i)));

    // The probes of the project and its branch ask git, inside a repository.
    const std::filesystem::path repository = dir / "projects" / fmt::format("g{}", i);
    // The repository is prepared before until_registered starts its clock, so this setup is not in
    // the sample.
    std::filesystem::create_directories(repository);
    (void)platform::run_captured("git", {"init", "-q", repository.string()}, 10s);
    (void)platform::run_captured("git", {"-C", repository.string(), "remote", "add", "origin", "git@example.com:g.git"}, 10s);
    // Copied from env, not from session_env, which already holds an entry for each of the two
    // variables.
    platform::EnvironmentList repository_env = env;
    repository_env.emplace_back("CLAUDE_CODE_SESSION_ID", fmt::format("bench-repository-{}", i));
    repository_env.emplace_back("CLAUDE_PID", std::to_string(platform::current_pid()));
    session_in_repository.ms.push_back(
        until_registered(vesk, {"session"}, repository_env, repository, registry, fmt::format("g{}", i)));
  }

  fmt::print("Commands that start or reach a listener: {} runs each, interleaved\n", kRuns);
  print_row(version, nullptr, 0);
  print_row(send, &version, 3);
  print_row(frame, nullptr, 0);
  print_row(crowded_version, nullptr, 0);
  print_row(crowded_send, &crowded_version, 3);
  print_row(poll_reference, nullptr, 0);
  print_row(poll, &poll_reference, 2);
  print_row(session_reference, nullptr, 0);
  print_row(session, &session_reference, 2);
  // Held against the reference that runs no git, so the cost of the git calls shows in this ratio.
  print_row(session_in_repository, &session_reference, 2);
  std::error_code ignored;
  // With the error code a failed cleanup does not throw, and the finished measurement still counts
  // as a success.
  std::filesystem::remove_all(dir, ignored);
  // A goal that is not met is only printed; it does not change the exit code.
  return 0;
}

}  // namespace
}  // namespace tandrel

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The reference modes are checked before run(), since a child that went on to it would start a
    // benchmark of its own.
    if (args.size() == 2 && args[0] == "--reference-listener") return tandrel::reference_listener(args[1], false);
    if (args.size() == 2 && args[0] == "--reference-session-listener") return tandrel::reference_listener(args[1], true);
    // Made absolute because the references are started in another working directory, where a
    // relative path would no longer lead to this program.
    return tandrel::run(std::filesystem::absolute(argv[0]));
  } catch (const std::exception& fault) {
    fmt::print(stderr, "vesk_command_bench: {}\n", fault.what());
    return 1;
  }
}
