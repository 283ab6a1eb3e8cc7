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
#include <functional>
#include <iterator>
#include <iterator>
#include <vector>

#include "common/layout/layout.h"
#include "common/records/listener_record.h"
#include "common/records/session_claims.h"
#include "platform/env.h"
#include "platform/process.h"
#include "vesk/session/session_claim.h"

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
  const auto id = claim_session_listener_id(Claimant{kSession, client, project.string()}, std::chrono::seconds(5));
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

  // The claims file at sizes beyond the usual: every hook reads it. Our
  // session's claim is kept in each table; the hooks that only read run
  // first, then one SessionStart, which writes the table back (without the
  // claims that hold nothing) or moves a file too large to be ours aside.
  const std::filesystem::path claims = session_claims_file_in(home);
  const ClaimTable own = parse_claims(std::string(std::istreambuf_iterator<char>(std::ifstream(claims).rdbuf()), {}));
  struct Size {
    std::string name;
    std::function<std::string()> text;
  };
  const std::int64_t two_days_ago = std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count() -
                                    2 * 24 * 3600;
  const auto table_of = [&](int count, bool ended) {
    ClaimTable table = own;
    for (int i = 0; i < count; ++i) {
      table[fmt::format("p{}", i)] =
          SessionClaim{fmt::format("session-{}", i), ended ? 0 : client, fmt::format("/src/project-{}", i),
                       ended ? std::optional<std::int64_t>(two_days_ago) : std::nullopt};
    }
    return claims_text(table);
  };
  const Size sizes[] = {
      {"1,000 claims of running sessions", [&] { return table_of(1000, false); }},
      {"10,000 claims ended 2 days ago", [&] { return table_of(10000, true); }},
      {"60 MB of claims", [&] {
         std::string text = table_of(400000, true);
         return text;
       }},
  };
  fmt::print("\nthe claims file at other sizes ({} runs of the hooks that only read, then one SessionStart)\n", kRuns / 4);
  fmt::print("{:<40} {:>10} {:>16} {:>16}\n", "sessions.json", "size", "Prompt p50/max", "first Start");
  for (const Size& size : sizes) {
    const std::string text = size.text();
    std::ofstream(claims, std::ios::trunc) << text;
    Row prompt_row{"", {}};
    for (int i = 0; i < kRuns / 4; ++i) prompt_row.ms.push_back(timed_run(vesk, {"hook", "UserPromptSubmit"}, env, prompt));
    const double first_start = timed_run(vesk, {"hook", "SessionStart"}, env, start);
    fmt::print("{:<40} {:>8.1f}MB {:>7.2f}/{:>6.2f} ms {:>13.2f} ms\n", size.name, text.size() / 1e6,
               percentile(prompt_row.ms, 0.5), *std::max_element(prompt_row.ms.begin(), prompt_row.ms.end()),
               first_start);
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(home, ignored)) {
      if (entry.path().filename().string().starts_with("sessions.json.unreadable-")) std::filesystem::remove(entry.path());
    }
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
