// A message sent with the MCP tool send, beside the same message sent with
// `vesk send`, in the same run: from the moment the sender starts (the
// command's process is started; the tool's request line is written to a
// `vesk mcp` that runs already, as a client keeps its server) until the
// event record is on the standard output of the peer's listener. Both go
// through the same send; the command also pays its own start. The aim: the
// tool's p50 within 1.2 times the command's.
//
//   vesk_mcp_bench [--quick]     40 messages each (--quick: 10), interleaved
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"

// Two long-lived children share the work: a listener whose output marks the arrival of each
// message, and an MCP server that takes tool calls on its standard input. Each has a reader thread
// that stamps lines as they come in, and the main thread searches those lines under a mutex. The
// listener must be idle and the server initialized before the first sample, so neither start-up is
// timed. Every round then sends one message by command and one by tool, and the medians are
// compared at the end.
extern char** environ;

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A vesk child whose standard output is read line by line, each line with
// the time it came; with_input gives it a pipe for its standard input.
class PipedVesk {
 public:
  // Both pipes are close-on-exec, so children spawned later inherit no stray ends; adddup2 clears
  // that flag on the copies meant for this child. An extra write end held elsewhere would keep the
  // reader from seeing end of file.
  PipedVesk(const std::vector<std::string>& args, bool with_input) {
    int out[2];
    int in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || (with_input && ::pipe2(in, O_CLOEXEC) != 0)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (with_input) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    std::vector<std::string> words{VESK_EXECUTABLE_PATH};
    words.insert(words.end(), args.begin(), args.end());
    // The pointers lead into the strings of words, so words must be complete before this loop and
    // outlive the spawn.
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_ = out[0];
    if (with_input) {
      ::close(in[0]);
      in_ = in[1];
    }
    // Started last, when out_ is set and the members declared after reader_, which the thread
    // uses, are already constructed.
    reader_ = std::thread([this] { read_lines(); });
  }
  // The order matters: the read loop ends only when the pipe has no writer left, so the child is
  // killed before the join, and out_ is closed after it so that the thread cannot read a closed or
  // reused descriptor.
  ~PipedVesk() {
    if (in_ >= 0) ::close(in_);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reader_.join();
    ::close(out_);
  }

  void write_line(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("write");
  }

  // When the first line holding the text came, waiting up to limit for it.
  std::optional<steady_clock::time_point> wait_for(const std::string& text, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<steady_clock::time_point> seen;
    // The test runs once before any waiting, so a line that has already arrived is found at once.
    // It resumes at looked_, so calls must ask for texts in the order their lines come; on a
    // timeout the result stays empty.
    changed_.wait_for(lock, limit, [&] {
      for (; looked_ < lines_.size(); ++looked_) {
        if (lines_[looked_].second.find(text) != std::string::npos) {
          seen = lines_[looked_].first;
          return true;
        }
      }
      return false;
    });
    // Lines before a found one are passed over for good.
    if (seen) ++looked_;
    return seen;
  }

 private:
  void read_lines() {
    std::string partial;
    char buffer[65536];
    for (ssize_t got; (got = ::read(out_, buffer, sizeof buffer)) > 0;) {
      // Taken before the lock, so that time spent waiting for the mutex is not counted. All lines
      // completed by one read share this stamp.
      const auto at = steady_clock::now();
      partial.append(buffer, static_cast<std::size_t>(got));
      std::lock_guard lock(mutex_);
      // An unfinished tail stays for the next read: "ab\ncd" yields the line "ab" and keeps "cd".
      for (std::size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1)) {
        lines_.emplace_back(at, partial.substr(0, end));
      }
      changed_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_ and only appended to, which keeps the index looked_ valid between calls.
  std::vector<std::pair<steady_clock::time_point, std::string>> lines_;
  std::size_t looked_ = 0;
};

double ms_since(steady_clock::time_point start, steady_clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// Sorts its own copy and rounds to the nearest rank: for 40 values, p 0.5 gives 0.5 * 39 + 0.5 =
// 20, the 21st smallest. The list must not be empty.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// Runs `vesk send` to its end; its status.
int run_send(const std::string& body) {
  std::vector<std::string> words{VESK_EXECUTABLE_PATH, "send", "peer", body, "--from", "bench-sender"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("spawn vesk send");
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code; 128 makes it count as a failure too.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

int run(bool quick) {
  const int samples = quick ? 10 : 40;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("vesk-mcp-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  // Children receive this process's environment, so it has to be settled before the first spawn.
  platform::set_env("TANDREL_HOME", (dir / "home").string());
  for (const char* name : {"CLAUDE_CODE_SESSION_ID", "CLAUDE_PID", "VESK_SESSION_ID"}) platform::unset_env(name);

  std::vector<double> command, tool;
  {
    // The inner block ends both children before the directory they work in is removed.
    PipedVesk peer({"poll", "peer", "listen", "--live"}, false);
    const std::filesystem::path idle = dir / "home" / "veskery" / "peer" / ".idle-ready";
    // At most 200 waits of 50 ms, about 10 s.
    for (int i = 0; i < 200 && !std::filesystem::exists(idle); ++i) std::this_thread::sleep_for(50ms);
    if (!std::filesystem::exists(idle)) throw std::runtime_error("the peer's listener did not become idle");

    PipedVesk server({"mcp", "--id", "bench-sender"}, true);
    server.write_line(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
    server.write_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    if (!server.wait_for(R"("id":0,)", 10s)) throw std::runtime_error("vesk mcp did not answer initialize");

    for (int i = 1; i <= samples; ++i) {
      const std::string by_command = fmt::format("command-{}", i);
      auto start = steady_clock::now();
      if (run_send(by_command) != 0) throw std::runtime_error("vesk send failed");
      // The delimiters on both sides keep command-1 from matching command-10. The sample ends at
      // the reader's stamp, so whatever the command does after the event has arrived is not
      // counted.
      auto shown = peer.wait_for(">" + by_command + "</EVENT>", 10s);
      if (!shown) throw std::runtime_error(by_command + " never reached the peer");
      command.push_back(ms_since(start, *shown));
      std::this_thread::sleep_for(50ms);

      const std::string by_tool = fmt::format("tool-{}", i);
      start = steady_clock::now();
      server.write_line(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"send",)"
                                    R"("arguments":{{"to":"peer","text":"{}"}}}}}})",
                                    i, by_tool));
      shown = peer.wait_for(">" + by_tool + "</EVENT>", 10s);
      if (!shown) throw std::runtime_error(by_tool + " never reached the peer");
      tool.push_back(ms_since(start, *shown));
      // Read after the sample is taken, so the reply adds nothing to it. The comma after the
      // number tells id 1 from id 10.
      if (!server.wait_for(fmt::format(R"("id":{},)", i), 10s)) throw std::runtime_error("no answer to a tool call");
      std::this_thread::sleep_for(50ms);
    }
  }
  std::filesystem::remove_all(dir);

  fmt::print("send -> the peer listener's event line, {} messages each, interleaved (ms)\n", samples);
  fmt::print("{:<44} {:>8} {:>8} {:>8}\n", "row", "p50", "p90", "max");
  const auto row = [](const std::string& name, const std::vector<double>& values) {
    fmt::print("{:<44} {:>8.2f} {:>8.2f} {:>8.2f}\n", name, percentile(values, 0.5), percentile(values, 0.9),
               *std::max_element(values.begin(), values.end()));
  };
  row("the MCP tool send (vesk mcp running)", tool);
  row("reference: vesk send (its process included)", command);
  const double ratio = percentile(tool, 0.5) / percentile(command, 0.5);
  // A missed target is only reported; the exit status stays 0, and 1 is kept for runs that threw.
  fmt::print("tool / command at p50: {:.2f} (target: at most 1.2) {}\n", ratio, ratio <= 1.2 ? "met" : "NOT MET");
  return 0;
}

}  // namespace
}  // namespace tandrel

int main(int argc, char** argv) {
  try {
    return tandrel::run(argc > 1 && std::string(argv[1]) == "--quick");
  } catch (const std::exception& fault) {
    fmt::print(stderr, "vesk_mcp_bench: {}\n", fault.what());
    return 1;
  }
}
