/*
 * Starts a program with its output going to temporary files and watches it by polling. The
 * constructor builds the full environment and starts the child; the wait functions then reread a
 * file or ask for the exit status until a deadline. They share the stored status: once it is set,
 * nothing more is asked of the child or sent to it. The destructor ends the child before it
 * deletes the files.
 */
#include "support/child_process.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/env.h"
#include "support/message_ids.h"
#include "support/temp_dir.h"

namespace tandrel::testing {
namespace {

std::filesystem::path output_file(const char* stream) {
  // The process id separates test processes running at once, the atomic counter the files within
  // one, as in "vesk-child-42-0.out" and then "vesk-child-42-1.err".
  static std::atomic<int> counter{0};
  return std::filesystem::temp_directory_path() / ("vesk-child-" + std::to_string(platform::current_pid()) + "-" +
                                                   std::to_string(counter++) + "." + stream);
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const std::vector<std::pair<std::string, std::string>>& extra_env,
                           const std::filesystem::path& cwd, const std::filesystem::path& err_to)
    : out_file_(output_file("out")), err_file_(output_file("err")) {
  // An empty list would mean inheriting, and a filled one replaces everything, so our own
  // variables are copied in, less those that extra_env sets, and no overridden name appears twice.
  platform::EnvironmentList env;
  for (const auto& [name, value] : platform::environment()) {
    bool replaced = false;
    for (const auto& [extra_name, extra_value] : extra_env) replaced = replaced || extra_name == name;
    if (!replaced) env.emplace_back(name, value);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());

  const auto start = [&] {
    return platform::spawn(platform::SpawnRequest{program, arguments, env, cwd, platform::StreamTarget::null_device(),
                                                  platform::StreamTarget::to_file(out_file_),
                                                  platform::StreamTarget::to_file(err_to.empty() ? err_file_ : err_to)});
  };
  // Wine on a busy machine now and then refuses a start with an internal
  // error that the same start a moment later does not meet; a start that
  // fails for good fails every try.
  auto child = [&] {
    for (int attempt = 1;; ++attempt) {
      auto started = start();
      // The third result is returned whatever it is, so a lasting failure costs two pauses, 200
      // ms, before the throw.
      if (started || attempt == 3) return started;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }();
  if (!child) throw std::runtime_error("cannot start " + program.string() + ": " + child.error().message());
  child_.emplace(std::move(*child));
}

ChildProcess::~ChildProcess() {
  // This comes first because Windows refuses to delete a file the child still holds open.
  child_.reset();  // kills and reaps a child still running
  std::error_code error;
  std::filesystem::remove(out_file_, error);
  std::filesystem::remove(err_file_, error);
}

std::string ChildProcess::out() const { return read_text(out_file_); }
std::string ChildProcess::err() const { return read_text(err_file_); }

void ChildProcess::send_signal(int signal) const {
  // With a status recorded the child is gone, and its id may already belong to another process.
  if (!status_) (void)child_->send_signal(signal);
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    const auto done = child_->try_wait();
    // Failing to ask is stored as status -1, which ends this and later waits.
    if (!done) {
      status_ = -1;
      break;
    }
    if (*done) {
      status_ = **done;
      break;
    }
    // The deadline is tested after asking, so a limit of 0 still polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

bool ChildProcess::wait_for(const std::filesystem::path& file, const std::string& text,
                            std::chrono::milliseconds limit, bool without_ids) {
  const auto holds = [&] {
    const std::string now = read_text(file);
    return (without_ids ? without_message_ids(now) : now).find(text) != std::string::npos;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (holds()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The child may write the text and exit between the check above and this one, so the file is
    // read once more.
    if (wait(std::chrono::milliseconds(0))) return holds();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool ChildProcess::wait_for_shown(const std::string& text, std::chrono::milliseconds limit) {
  return wait_for(out_file_, text, limit, true);
}

std::string ChildProcess::shown() const { return without_message_ids(out()); }

bool ChildProcess::wait_for_err(const std::string& text, std::chrono::milliseconds limit) {
  return wait_for(err_file_, text, limit);
}

bool ChildProcess::wait_for_out(const std::string& text, std::chrono::milliseconds limit) {
  return wait_for(out_file_, text, limit);
}

std::filesystem::path vesk_executable() { return VESK_EXECUTABLE_PATH; }

}  // namespace tandrel::testing
