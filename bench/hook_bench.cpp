// How long `vesk hook` takes as the assistant's client runs it: a process
// started with the hook's JSON on standard input, in a session that has
// claimed its listener id, until it has exited. Beside it, in the same run,
// two references: the same executable doing nearly nothing (vesk --version)
// and /bin/true, so that what the hook adds to starting a process shows.
// The client waits for every hook; the aim is a p50 within 5 ms and nothing
// over 50 ms.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/layout/layout.h"
#include "common/records/listener_record.h"
#include "common/records/session_claims.h"
#include "platform/env.h"
#include "platform/process.h"

namespace tandrel {
namespace {

using std::chrono::steady_clock;

constexpr int kRuns = 200;
const std::string kSession = "0a7e1c5d-0000-4000-8000-0000000000b1";

struct Row {
  std::string name;
  std::vector<double> ms;
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// Runs the program once; the wall time from the start to its reaped end.
double timed_run(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const platform::EnvironmentList& env, const std::filesystem::path& input,
                 const std::filesystem::path& output = {}) {
  const auto start = steady_clock::now();
  auto child = platform::spawn(platform::SpawnRequest{program, args, env, {},
                                                      input.empty() ? platform::StreamTarget::null_device()
                                                                    : platform::StreamTarget::to_file(input),
                                                      output.empty() ? platform::StreamTarget::null_device()
                                                                     : platform::StreamTarget::to_file(output),
                                                      platform::StreamTarget::null_device()});
  if (!child) throw std::runtime_error("cannot start " + program.string() + ": " + child.error().message());
  const auto status = child->wait();
  const auto took = std::chrono::duration<double, std::milli>(steady_clock::now() - start).count();
  if (!status || *status != 0) throw std::runtime_error(program.string() + " did not exit with 0");
  return took;
}

int run() {
  const std::filesystem::path vesk = VESK_EXECUTABLE_PATH;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("vesk-hook-bench-{}", platform::current_pid());
  std::filesystem::create_directories(dir / "project" / "api");
  const std::filesystem::path home = dir / "home";
  const std::filesystem::path project = dir / "project" / "api";

  // The session as it is after its start: the id claimed, a live listener
  // recorded (our own process stands for it).
  platform::set_env("TANDREL_HOME", home.string());
  const std::uint32_t client = platform::current_pid();
  const auto id = claim_listener_id(Claimant{kSession, client, project.string()}, std::chrono::seconds(5));
  if (!id) throw std::runtime_error("cannot claim: " + id.error());
  const std::filesystem::path perch = home / "veskery" / *id;
  std::filesystem::create_directories(perch);
  write_listener_record(info_file_of(perch), InfoJson::create(*id, "msg", client, kSession, ListenerState::live,
                                                              client, project.string()));

  platform::EnvironmentList env = platform::environment();
  env.emplace_back("CLAUDE_CODE_SESSION_ID", kSession);
  env.emplace_back("CLAUDE_PID", std::to_string(client));
  env.emplace_back("CLAUDE_PROJECT_DIR", project.string());
  env.emplace_back("CLAUDE_ENV_FILE", (dir / "session-env.sh").string());

  const auto input_for = [&](const std::string& event) {
    const std::filesystem::path file = dir / (event + ".json");
    std::ofstream(file) << fmt::format(R"({{"session_id":"{}","transcript_path":"/dev/null","cwd":"{}",)"
                                       R"("hook_event_name":"{}","prompt":"hello"}})",
                                       kSession, project.string(), event);
    return file;
  };

  std::vector<Row> rows = {{"vesk hook UserPromptSubmit", {}}, {"vesk hook Stop", {}},
                           {"vesk hook SessionStart", {}},     {"reference: vesk --version", {}},
                           {"reference: /bin/true", {}},       {"vesk hook PreToolUse (allowed)", {}}};
  const std::filesystem::path prompt = input_for("UserPromptSubmit");
  const std::filesystem::path stop = input_for("Stop");
  const std::filesystem::path start = input_for("SessionStart");
  // The model's reply as the permission hook sees it: a vesk send with a
  // quoted message of a few lines, which the hook reads word by word.
  const std::filesystem::path tool = dir / "PreToolUse.json";
  std::ofstream(tool) << fmt::format(
      R"({{"session_id":"{}","cwd":"{}","hook_event_name":"PreToolUse","permission_mode":"default",)"
      R"("tool_name":"Bash","tool_input":{{"command":"vesk send web \"{}\"","description":"Reply"}}}})",
      kSession, project.string(), std::string(2000, 'x'));
  // The row is of the path that allows.
  timed_run(vesk, {"hook", "PreToolUse"}, env, tool, dir / "PreToolUse.out");
  std::ifstream answer(dir / "PreToolUse.out");
  if (std::string(std::istreambuf_iterator<char>(answer), {}).find(R"("permissionDecision":"allow")") ==
      std::string::npos) {
    throw std::runtime_error("vesk hook PreToolUse did not allow the reply");
  }
  // Interleaved, so that whatever else the machine does falls on every row.
  for (int i = 0; i < kRuns; ++i) {
    rows[0].ms.push_back(timed_run(vesk, {"hook", "UserPromptSubmit"}, env, prompt));
    rows[1].ms.push_back(timed_run(vesk, {"hook", "Stop"}, env, stop));
    rows[2].ms.push_back(timed_run(vesk, {"hook", "SessionStart"}, env, start));
    rows[3].ms.push_back(timed_run(vesk, {"--version"}, env, {}));
    rows[4].ms.push_back(timed_run("/bin/true", {}, env, {}));
    rows[5].ms.push_back(timed_run(vesk, {"hook", "PreToolUse"}, env, tool));
    if (i % 20 == 0) std::filesystem::remove(dir / "session-env.sh");
  }

  fmt::print("vesk hook, {} runs each, wall time from start to reaped exit (target: p50 <= 5 ms, max <= 50 ms)\n",
             kRuns);
  fmt::print("{:<30} {:>8} {:>8} {:>8} {:>8}\n", "row", "p50 ms", "p90 ms", "p99 ms", "max ms");
  for (const Row& row : rows) {
    fmt::print("{:<30} {:>8.2f} {:>8.2f} {:>8.2f} {:>8.2f}\n", row.name, percentile(row.ms, 0.5),
               percentile(row.ms, 0.9), percentile(row.ms, 0.99), *std::max_element(row.ms.begin(), row.ms.end()));
  }
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace tandrel

int main() {
  try {
    return tandrel::run();
  } catch (const std::exception& fault) {
    fmt::print(stderr, "vesk_hook_bench: {}\n", fault.what());
    return 1;
  }
}
