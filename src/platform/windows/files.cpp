#include "platform/files.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/windows/win32.h"

namespace tandrel::platform {
namespace {

std::unexpected<Error> failure(std::string_view operation, const std::filesystem::path& path) {
  return std::unexpected(last_os_error(std::string(operation) + " " + win32::text_of(path)));
}

// Handles are opened without a SECURITY_ATTRIBUTES, so they are never
// inherited by a child. Every reader shares the file with writers and with
// renames over it, as POSIX readers do.
UniqueHandle open_file(const std::filesystem::path& path, DWORD access, DWORD disposition) {
  return win32::own_handle(::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Whether an entry exists, and whether it is a directory.
enum class Entry { absent, directory, other };
Entry entry_at(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return Entry::absent;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Entry::directory : Entry::other;
}

// Opened for attributes only, so any file or directory can be read whatever
// its sharing; the open follows links.
UniqueHandle open_for_attributes(const std::filesystem::path& path) {
  return win32::own_handle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// FILETIME and the times of FILE_BASIC_INFO count 100 ns ticks from
// 1601-01-01; the Unix epoch is 11644473600 s later.
std::int64_t unix_ns(std::int64_t ticks) { return (ticks - 116'444'736'000'000'000) * 100; }
std::int64_t unix_ns(const FILETIME& time) {
  return unix_ns(static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime));
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  const UniqueHandle file = open_file(path, GENERIC_READ, OPEN_EXISTING);
  if (!file) return failure("open", path);
  // A pipe or a console device named by its path is no file to read to its end.
  if (::GetFileType(win32::handle_of(file)) != FILE_TYPE_DISK) {
    return std::unexpected(make_error(Errc::not_regular_file, "open " + win32::text_of(path)));
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(win32::handle_of(file), buffer, sizeof buffer, &n, nullptr)) return failure("read", path);
    if (n == 0) break;
    content.append(buffer, n);
  }
  return content;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  const UniqueHandle file = open_for_attributes(path);
  if (!file) return std::nullopt;
  // NTFS keeps times in ticks that two replacements may share; the file
  // index (a rename brings another file) and the change time (any write or
  // rename) tell them apart.
  BY_HANDLE_FILE_INFORMATION identity{};
  FILE_BASIC_INFO times{};
  if (!::GetFileInformationByHandle(win32::handle_of(file), &identity) ||
      !::GetFileInformationByHandleEx(win32::handle_of(file), FileBasicInfo, &times, sizeof times)) {
    return std::nullopt;
  }
  const auto joined = [](DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; };
  return FileStamp{identity.dwVolumeSerialNumber, joined(identity.nFileIndexHigh, identity.nFileIndexLow),
                   joined(identity.nFileSizeHigh, identity.nFileSizeLow), unix_ns(times.LastWriteTime.QuadPart),
                   unix_ns(times.ChangeTime.QuadPart)};
}

std::optional<FileStamp> file_stamp_unopened(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  std::filesystem::path dir = path.parent_path();
  if (name.empty()) return file_stamp(path);
  if (dir.empty()) dir = ".";
  // The directory is opened, not the file: a handle on a directory does not
  // keep a file in it from being replaced.
  const UniqueHandle listing = win32::own_handle(
      ::CreateFileW(dir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION volume{};
  if (!listing || !::GetFileInformationByHandle(win32::handle_of(listing), &volume)) return std::nullopt;
  // Entries as FILE_ID_BOTH_DIR_INFO records, DWORD-aligned, a buffer at a time.
  alignas(8) static thread_local std::byte buffer[64 * 1024];
  for (;;) {
    if (!::GetFileInformationByHandleEx(win32::handle_of(listing), FileIdBothDirectoryInfo, buffer, sizeof buffer)) {
      return std::nullopt;  // ERROR_NO_MORE_FILES: no entry of that name
    }
    for (std::size_t at = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffer + at);
      const std::wstring_view entry_name(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (::CompareStringOrdinal(entry_name.data(), static_cast<int>(entry_name.size()), name.c_str(),
                                 static_cast<int>(name.native().size()), TRUE) == CSTR_EQUAL) {
        // A link's entry describes the link: stamp what it names.
        if ((entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return file_stamp(path);
        return FileStamp{volume.dwVolumeSerialNumber, static_cast<std::uint64_t>(entry->FileId.QuadPart),
                         static_cast<std::uint64_t>(entry->EndOfFile.QuadPart), unix_ns(entry->LastWriteTime.QuadPart),
                         unix_ns(entry->ChangeTime.QuadPart)};
      }
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueHandle file = open_file(path, GENERIC_WRITE, CREATE_ALWAYS);
  if (!file) return failure("open", path);
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(win32::handle_of(file), bytes.data(), chunk, &n, nullptr)) return failure("write", path);
    if (n == 0) return std::unexpected(make_error(std::errc::io_error, "write " + win32::text_of(path)));
    bytes.remove_prefix(n);
  }
  return file.close();
}

Result<void> create_private_file(const std::filesystem::path& path) {
  // A new file takes the access rules of its directory, which below the
  // user's profile admit the user, SYSTEM and administrators only.
  UniqueHandle file = open_file(path, GENERIC_WRITE, CREATE_NEW);
  if (!file) {
    if (::GetLastError() == ERROR_FILE_EXISTS) return {};
    return failure("create", path);
  }
  return file.close();
}

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Windows refuses to open or replace a file while another handle on it
  // does not share that access (ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION)
  // or while it is being deleted (ERROR_ACCESS_DENIED, which a directory in
  // the way gives for good). Our readers hold the target for one read only,
  // and a virus scanner holds a new temporary file for a moment, so each step
  // is tried again for a while before the refusal stands.
  constexpr auto kHeldFileBound = std::chrono::seconds(2);
  const auto give_up = std::chrono::steady_clock::now() + kHeldFileBound;
  const auto held_for_now = [&](DWORD error) {
    const bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                      (error == ERROR_ACCESS_DENIED && entry_at(from) == Entry::other && entry_at(to) != Entry::directory);
    if (!held || std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  };

  // The data first: MOVEFILE_WRITE_THROUGH does not flush a rename within one
  // volume, so after a crash NTFS could keep the rename with the new file's
  // data still zeros.
  for (;;) {
    auto flushed = flush_file(from);
    if (flushed) break;
    if (!held_for_now(static_cast<DWORD>(flushed.error().code.value()))) return flushed;
  }
  for (;;) {
    // Write-through: the rename is on disk when the call returns, as the
    // replace of a whole file promises its readers.
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD error = ::GetLastError();
    if (!held_for_now(error)) {
      ::SetLastError(error);
      return failure("rename", from);
    }
  }
}

Result<void> flush_file(const std::filesystem::path& path) {
  // FlushFileBuffers needs a handle with write access.
  const UniqueHandle file = open_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  if (!file) return failure("open", path);
  if (!::FlushFileBuffers(win32::handle_of(file))) return failure("flush", path);
  return {};
}

Result<std::filesystem::file_time_type> last_modified(const std::filesystem::path& path) {
  const UniqueHandle file = open_for_attributes(path);
  if (!file) return failure("open", path);
  FILETIME written{};
  if (!::GetFileTime(win32::handle_of(file), nullptr, nullptr, &written)) return failure("read the time of", path);
  const std::chrono::nanoseconds since_unix_epoch(unix_ns(written));
  const std::chrono::system_clock::time_point system_time(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_unix_epoch));
  return std::chrono::file_clock::from_sys(system_time);
}

Result<void> create_directories(const std::filesystem::path& path, bool /*private_to_user*/) {
  // Directories created with default security inherit the access rules of
  // their parent; below the user's profile (LOCALAPPDATA) those admit the
  // user, SYSTEM and administrators only, which is what private means here.
  if (path.empty()) return std::unexpected(make_error(std::errc::no_such_file_or_directory, "mkdir"));
  std::vector<std::filesystem::path> missing;
  std::filesystem::path current = path;
  for (;;) {
    const Entry entry = entry_at(current);
    if (entry == Entry::directory) break;
    if (entry == Entry::other) {
      return std::unexpected(make_error(std::errc::not_a_directory, "mkdir " + win32::text_of(current)));
    }
    missing.push_back(current);
    const std::filesystem::path parent = current.parent_path();
    if (parent.empty() || parent == current) break;
    current = parent;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!::CreateDirectoryW(it->c_str(), nullptr)) {
      const DWORD error = ::GetLastError();
      // A racing creator made it first: fine, as long as it is a directory.
      if (error == ERROR_ALREADY_EXISTS && entry_at(*it) == Entry::directory) continue;
      return std::unexpected(os_error(static_cast<int>(error), "mkdir " + win32::text_of(*it)));
    }
  }
  return {};
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_path) {
  UniqueHandle file = open_file(lock_path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (!file) return failure("open", lock_path);
  // The whole range, blocking, exclusive; closing the handle releases it.
  OVERLAPPED from_start{};
  if (!::LockFileEx(win32::handle_of(file), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &from_start)) {
    return failure("lock", lock_path);
  }
  return FileLock(std::move(file));
}

Result<FileLock> FileLock::acquire_within(const std::filesystem::path& lock_path, std::chrono::milliseconds bound) {
  UniqueHandle file = open_file(lock_path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (!file) return failure("open", lock_path);
  const auto give_up = std::chrono::steady_clock::now() + bound;
  // As on POSIX: try without blocking, and pause between tries, a little
  // longer each time, up to 20 ms.
  std::chrono::milliseconds pause{1};
  for (;;) {
    OVERLAPPED from_start{};
    if (::LockFileEx(win32::handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                     MAXDWORD, &from_start)) {
      return FileLock(std::move(file));
    }
    if (::GetLastError() != ERROR_LOCK_VIOLATION) return failure("lock", lock_path);
    const auto now = std::chrono::steady_clock::now();
    if (now >= give_up) return std::unexpected(make_error(std::errc::timed_out, "lock " + win32::text_of(lock_path)));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, give_up - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace tandrel::platform
