#include "platform/process.h"

#include <algorithm>
#include <set>
#include <array>
#include <thread>

#include "platform/env.h"
#include "platform/windows/win32.h"
// After windows.h, which it needs.
#include <tlhelp32.h>
#include "platform/windows_command_line.h"

namespace tandrel::platform {
namespace {

constexpr DWORD kStillActive = 259;

std::unexpected<Error> failure_text(std::string text) {
  // A fixed text: the whole failure, as the handoff reports it.
  return std::unexpected(Error{std::make_error_code(std::errc::operation_not_permitted), std::move(text)});
}

bool holds_nul(const std::vector<std::string>& texts) {
  return std::ranges::any_of(texts, [](const std::string& t) { return t.find('\0') != std::string::npos; });
}
bool holds_nul(const EnvironmentList& env) {
  return std::ranges::any_of(env, [](const auto& pair) {
    return pair.first.find('\0') != std::string::npos || pair.second.find('\0') != std::string::npos;
  });
}

HANDLE present(HANDLE handle) { return handle == INVALID_HANDLE_VALUE ? nullptr : handle; }

// The attribute list that limits what a child inherits to the given handles.
class InheritList {
 public:
  // Empty handles are left out, and each handle is listed once: the system
  // refuses a list that names a handle twice (standard output and error are
  // often one handle).
  explicit InheritList(const std::array<HANDLE, 3>& handles) {
    for (HANDLE handle : handles) {
      if (handle != nullptr && std::ranges::find(handles_, handle) == handles_.end()) handles_.push_back(handle);
    }
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (initialised_) ::DeleteProcThreadAttributeList(list());
  }

  // Builds the list; nullopt on success, else the failure text.
  std::optional<std::string> build() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return "InitializeProcThreadAttributeList size probe failed";
    buffer_.assign(size, 0);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) return "InitializeProcThreadAttributeList init failed";
    initialised_ = true;
    if (handles_.empty()) return std::nullopt;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return "UpdateProcThreadAttribute failed";
    }
    in_use_ = true;
    return std::nullopt;
  }

  // Whether the handle-list attribute is set (no handle: the plain start-up
  // form, with inheritance switched off).
  bool in_use() const { return in_use_; }
  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data()); }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> buffer_;
  bool initialised_ = false;
  bool in_use_ = false;
};

struct Started {
  UniqueHandle process;
  std::uint32_t pid = 0;
};

// CreateProcessW with only the given standard handles inherited, out of our
// job when the job allows it. The handles must be inheritable already.
Result<Started> create_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                               const EnvironmentList& env, const std::filesystem::path& working_dir,
                               const std::array<HANDLE, 3>& standard, DWORD apart = 0) {
  InheritList inherit(standard);
  if (auto failed = inherit.build()) return failure_text(*failed);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = inherit.in_use() ? sizeof(STARTUPINFOEXW) : sizeof(STARTUPINFOW);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = standard[0];
  startup.StartupInfo.hStdOutput = standard[1];
  startup.StartupInfo.hStdError = standard[2];
  if (inherit.in_use()) startup.lpAttributeList = inherit.list();

  const std::u16string line16 = build_command_line(program, args);
  std::wstring line(line16.begin(), line16.end());
  const std::optional<std::u16string> block16 = build_environment_block(env);
  std::wstring block = block16 ? std::wstring(block16->begin(), block16->end()) : std::wstring();

  DWORD flags = (inherit.in_use() ? EXTENDED_STARTUPINFO_PRESENT : 0) | apart;
  if (block16) flags |= CREATE_UNICODE_ENVIRONMENT;
  // Without a console of ours to share (a process started detached), a
  // console program would get a new console window of its own.
  if (::GetConsoleCP() == 0 && (apart & DETACHED_PROCESS) == 0) flags |= CREATE_NO_WINDOW;
  // Without a standard handle to hand on, the child inherits nothing: the
  // plain start-up form would hand it every inheritable handle of ours.
  const BOOL inherit_handles = inherit.in_use() ? TRUE : FALSE;
  const wchar_t* directory = working_dir.empty() ? nullptr : working_dir.c_str();
  PROCESS_INFORMATION info{};
  const auto create = [&](DWORD extra) {
    return ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, inherit_handles, flags | extra,
                            block16 ? block.data() : nullptr, directory, &startup.StartupInfo, &info);
  };
  BOOL created = create(CREATE_BREAKAWAY_FROM_JOB);
  // A job that forbids break-away refuses with access denied: the child then
  // stays in our job.
  if (!created && ::GetLastError() == ERROR_ACCESS_DENIED) created = create(0);
  if (!created) {
    const DWORD error = ::GetLastError();
    return std::unexpected(os_error(static_cast<int>(error), "CreateProcessW failed (err=" + std::to_string(error) + ")"));
  }
  ::CloseHandle(info.hThread);
  return Started{win32::own_handle(info.hProcess), info.dwProcessId};
}

// An inheritable handle for one stream target of a child; owned is set when
// the handle was opened here and must be closed after the start.
Result<HANDLE> stream_handle(const StreamTarget& target, DWORD standard_id, bool for_input, UniqueHandle& owned) {
  if (target.kind == StreamTarget::Kind::inherit) {
    HANDLE handle = present(::GetStdHandle(standard_id));
    if (handle != nullptr) ::SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return handle;
  }
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const std::filesystem::path path = target.kind == StreamTarget::Kind::null_device ? L"NUL" : target.file;
  const DWORD disposition = for_input || target.kind == StreamTarget::Kind::null_device ? OPEN_EXISTING : CREATE_ALWAYS;
  owned = win32::own_handle(::CreateFileW(path.c_str(), for_input ? GENERIC_READ : GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, disposition,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!owned) return std::unexpected(last_os_error("open " + win32::text_of(path)));
  return win32::handle_of(owned);
}

Result<int> wait_for(HANDLE process) {
  if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) {
    return std::unexpected(last_os_error("WaitForSingleObject failed"));
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) code = 0;
  return static_cast<int>(code);
}

// The program a bare name stands for on the search path: PATH's entries,
// each with the name as given and with ".exe" added. A name with a
// directory part is used as it stands.
std::optional<std::filesystem::path> find_on_search_path(const std::string& program) {
  if (program.empty()) return std::nullopt;
  const std::filesystem::path given = path_from_utf8(program);
  if (given.has_parent_path()) return given;
  const std::string search_path = get_env("PATH").value_or("");
  std::size_t start = 0;
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(';', start);
    if (end == std::string::npos) end = search_path.size();
    if (end > start) {
      const std::filesystem::path dir = path_from_utf8(search_path.substr(start, end - start));
      for (const char* suffix : {".exe", ""}) {
        const std::filesystem::path candidate = dir / path_from_utf8(program + suffix);
        const DWORD attributes = ::GetFileAttributesW(candidate.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return candidate;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::uint32_t current_pid() { return ::GetCurrentProcessId(); }

std::uint32_t parent_pid() {
  const std::uint32_t own = current_pid();
  const auto table = process_table();
  if (!table) return 0;
  for (const ProcessEntry& entry : *table) {
    if (entry.pid == own) return entry.parent_pid;
  }
  return 0;
}

std::optional<RunningProcess> running_process(std::uint32_t pid) {
  if (!process_alive(pid)) return std::nullopt;
  return RunningProcess{process_start_time(pid), process_image_name(pid)};
}

// Handles have no per-process limit worth the name (some sixteen million).
std::optional<std::size_t> open_descriptor_limit() { return std::nullopt; }

namespace {

// A running process opened for a limited query; empty when it cannot be
// opened or has ended (an ended process whose handle someone still holds can
// be opened: its exit code tells).
UniqueHandle open_running(std::uint32_t pid) {
  if (pid == 0) return UniqueHandle();
  UniqueHandle process = win32::own_handle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  DWORD code = 0;
  if (!process || !::GetExitCodeProcess(win32::handle_of(process), &code) || code != kStillActive) return UniqueHandle();
  return process;
}

std::optional<std::chrono::system_clock::time_point> start_time_of(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  // FILETIME counts 100 ns from 1601-01-01; the Unix epoch is this many later.
  constexpr std::uint64_t kUnixEpochTicks = 116'444'736'000'000'000ULL;
  const std::uint64_t ticks = (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  if (ticks < kUnixEpochTicks) return std::nullopt;
  const std::chrono::nanoseconds since_epoch{static_cast<std::int64_t>(ticks - kUnixEpochTicks) * 100};
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

}  // namespace

// Only a process we may open counts. A process that refuses (another user's,
// a service's) cannot be one of our listeners, whose records and registry
// rows live in a home nobody else may write; and counting it would let any
// such process that took over a dead listener's id pass for it.
bool process_alive(std::uint32_t pid) { return static_cast<bool>(open_running(pid)); }

std::optional<std::chrono::system_clock::time_point> process_start_time(std::uint32_t pid) {
  const UniqueHandle process = open_running(pid);
  if (!process) return std::nullopt;
  return start_time_of(win32::handle_of(process));
}

std::optional<std::string> process_image_name(std::uint32_t pid) {
  const UniqueHandle process = open_running(pid);
  if (!process) return std::nullopt;
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD length = static_cast<DWORD>(path.size());
    if (::QueryFullProcessImageNameW(win32::handle_of(process), 0, path.data(), &length)) {
      path.resize(length);
      return win32::narrow(std::filesystem::path(path).filename().native());
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || path.size() > 32'768) return std::nullopt;
    path.resize(path.size() * 2);
  }
}

Result<std::filesystem::path> current_executable_path() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::unexpected(last_os_error("GetModuleFileNameW"));
    if (length < path.size()) {
      path.resize(length);
      return std::filesystem::path(path);
    }
    path.resize(path.size() * 2);  // cut short: try a larger buffer
  }
}

Result<std::vector<ProcessEntry>> process_table() {
  const UniqueHandle snapshot = win32::own_handle(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return std::unexpected(last_os_error("CreateToolhelp32Snapshot"));
  std::vector<ProcessEntry> table;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(win32::handle_of(snapshot), &entry); more;
       more = ::Process32NextW(win32::handle_of(snapshot), &entry)) {
    table.push_back({entry.th32ProcessID, entry.th32ParentProcessID, win32::narrow(entry.szExeFile),
                     process_start_time(entry.th32ProcessID)});
  }
  return table;
}

Result<std::vector<ProcessEntry>> process_lineage(std::uint32_t pid, std::size_t most) {
  // The system lists every process at once; the walk is over that list.
  TRY_VALUE(table, process_table());
  std::vector<ProcessEntry> lineage;
  std::set<std::uint32_t> seen;
  while (lineage.size() < most && pid != 0 && seen.insert(pid).second) {
    const auto entry = std::find_if(table.begin(), table.end(), [pid](const ProcessEntry& e) { return e.pid == pid; });
    if (entry == table.end()) break;
    pid = entry->parent_pid;
    lineage.push_back(*entry);
  }
  if (lineage.empty()) return std::unexpected(make_error(std::errc::no_such_process, "find the process"));
  return lineage;
}

namespace {

Result<Started> start_child(const SpawnRequest& request, DWORD apart) {
  if (holds_nul(request.args) || holds_nul(request.env)) {
    return std::unexpected(make_error(Errc::malformed, "argument or environment holds a NUL byte"));
  }
  std::array<UniqueHandle, 3> owned;
  std::array<HANDLE, 3> standard{};
  const StreamTarget* targets[3] = {&request.input, &request.output, &request.error};
  const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (std::size_t i = 0; i < 3; ++i) {
    Result<HANDLE> handle = stream_handle(*targets[i], ids[i], i == 0, owned[i]);
    if (!handle) return std::unexpected(handle.error());
    standard[i] = *handle;
  }
  return create_process(request.program, request.args, request.env, request.working_dir, standard, apart);
}

}  // namespace

Result<ChildProcess> spawn(const SpawnRequest& request) {
  Result<Started> started = start_child(request, 0);
  if (!started) return std::unexpected(started.error());
  return ChildProcess(started->pid, std::move(started->process));
}

Result<std::uint32_t> start_apart(const SpawnRequest& request) {
  Result<Started> started = start_child(request, CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS);
  if (!started) return std::unexpected(started.error());
  return started->pid;  // its handle closes here: it is let go
}

Result<int> ChildProcess::wait() {
  if (status_) return *status_;
  Result<int> status = wait_for(win32::handle_of(handle_));
  if (status) {
    status_ = *status;
    handle_ = UniqueHandle();
  }
  return status;
}

Result<std::optional<int>> ChildProcess::try_wait() {
  if (status_) return status_;
  const DWORD waited = ::WaitForSingleObject(win32::handle_of(handle_), 0);
  if (waited == WAIT_TIMEOUT) return std::optional<int>();
  if (waited != WAIT_OBJECT_0) return std::unexpected(last_os_error("WaitForSingleObject failed"));
  Result<int> status = wait();
  if (!status) return std::unexpected(status.error());
  return std::optional<int>(*status);
}

Result<void> ChildProcess::send_signal(int signal) const {
  if (pid_ == 0 || status_) return {};
  if (!::TerminateProcess(win32::handle_of(handle_), static_cast<UINT>(128 + signal))) {
    return std::unexpected(last_os_error("TerminateProcess"));
  }
  return {};
}

void ChildProcess::kill_and_reap() {
  if (pid_ == 0 || status_ || !handle_) return;
  ::TerminateProcess(win32::handle_of(handle_), 1);
  (void)wait();
}

Result<int> spawn_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const EnvironmentList& env) {
  if (holds_nul(args) || holds_nul(env)) {
    return std::unexpected(make_error(Errc::malformed, "argument or environment holds a NUL byte"));
  }
  // Our standard handles, each marked inheritable (a failure of that is
  // ignored), absent when null or invalid.
  std::array<HANDLE, 3> standard{};
  const DWORD ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (std::size_t i = 0; i < 3; ++i) {
    standard[i] = present(::GetStdHandle(ids[i]));
    if (standard[i] != nullptr) ::SetHandleInformation(standard[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  Result<Started> started = create_process(program, args, env, {}, standard);
  if (!started) return std::unexpected(started.error());
  Result<int> status = wait_for(win32::handle_of(started->process));
  if (!status) return status;
  return static_cast<DWORD>(*status) == kStillActive ? -1 : *status;
}

Result<CapturedRun> run_captured(const std::string& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds time_limit) {
  const std::optional<std::filesystem::path> path = find_on_search_path(program);
  if (!path) return std::unexpected(make_error(Errc::not_found, program));
  if (holds_nul(args)) return std::unexpected(make_error(Errc::malformed, "argument holds a NUL byte"));

  // Only the write end is inheritable, and only the child gets it.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE read_raw = nullptr, write_raw = nullptr;
  if (!::CreatePipe(&read_raw, &write_raw, &inheritable, 0)) return std::unexpected(last_os_error("CreatePipe"));
  const UniqueHandle read_end = win32::own_handle(read_raw);
  UniqueHandle write_end = win32::own_handle(write_raw);
  ::SetHandleInformation(read_raw, HANDLE_FLAG_INHERIT, 0);
  UniqueHandle null_in, null_err;
  auto input = stream_handle(StreamTarget::null_device(), STD_INPUT_HANDLE, true, null_in);
  if (!input) return std::unexpected(input.error());
  auto error = stream_handle(StreamTarget::null_device(), STD_ERROR_HANDLE, false, null_err);
  if (!error) return std::unexpected(error.error());

  Result<Started> started = create_process(*path, args, {}, {}, {*input, write_raw, *error});
  (void)write_end.close();
  if (!started) return std::unexpected(started.error());
  const HANDLE process = win32::handle_of(started->process);

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + time_limit;
  std::string output;
  const auto drain = [&] {
    DWORD available = 0;
    while (::PeekNamedPipe(read_raw, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      std::string chunk(available, '\0');
      DWORD n = 0;
      if (!::ReadFile(read_raw, chunk.data(), available, &n, nullptr) || n == 0) return;
      output.append(chunk.data(), n);
    }
  };
  for (;;) {
    drain();
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) {
      ::TerminateProcess(process, 1);
      // Bounded: a child that is slow to go must not stall the caller past
      // its own time limit by more than this.
      ::WaitForSingleObject(process, 5'000);
      return std::unexpected(make_error(std::errc::timed_out, program));
    }
    // Exit is noticed within a slice; output is read between slices.
    const DWORD slice = static_cast<DWORD>(std::min<long long>(remaining.count(), 5));
    if (::WaitForSingleObject(process, slice) == WAIT_OBJECT_0) {
      drain();
      DWORD code = 0;
      if (!::GetExitCodeProcess(process, &code)) code = 0;
      return CapturedRun{static_cast<int>(code), std::move(output)};
    }
  }
}

}  // namespace tandrel::platform
