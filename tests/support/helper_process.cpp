#include "support/helper_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/process.h"

extern char** environ;

namespace tandrel::testing {
namespace {

std::map<std::string, HelperFunction>& helpers() {
  static std::map<std::string, HelperFunction> registered;
  return registered;
}

int decode(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

HelperRegistration::HelperRegistration(const char* name, HelperFunction function) { helpers()[name] = function; }

std::optional<int> run_helper_if_requested(int argc, char** argv) {
  if (argc < 3 || std::strcmp(argv[1], "--helper") != 0) return std::nullopt;
  const auto found = helpers().find(argv[2]);
  if (found == helpers().end()) return 99;
  return found->second(std::vector<std::string>(argv + 3, argv + argc));
}

HelperProcess::HelperProcess(const std::string& name, const std::vector<std::string>& args) {
  const auto executable = platform::current_executable_path();
  if (!executable) return;
  std::vector<std::string> words{executable->string(), "--helper", name};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, words[0].c_str(), nullptr, nullptr, argv.data(), environ) == 0) pid_ = pid;
}

HelperProcess::~HelperProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

bool HelperProcess::finished() {
  if (pid_ <= 0 || status_) return true;
  int raw = 0;
  const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
  if (done == pid_) status_ = decode(raw);
  return done != 0;
}

int HelperProcess::wait() {
  if (pid_ <= 0) return -1;
  if (status_) return *status_;
  int raw = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &raw, 0);
  } while (done < 0 && errno == EINTR);
  status_ = done == pid_ ? decode(raw) : -1;
  return *status_;
}

}  // namespace tandrel::testing
