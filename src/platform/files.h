// File operations that the standard library does not cover portably: writes
// and reads on close-on-exec descriptors, flush to stable storage, private
// directory creation and advisory locks. Metadata queries, listing, rename and
// removal use std::filesystem directly.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tandrel::platform {

// The whole content of a file.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Creates or truncates the file and writes all bytes, retrying interrupted
// writes. On failure a partial file may remain.
std::error_code write_file(const std::filesystem::path& path, std::string_view bytes);

// Renames from over to, replacing an existing target.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Opens the file read-only and asks the system to flush its contents to
// stable storage.
std::error_code flush_file(const std::filesystem::path& path);

// Creates the directory and every missing parent. A directory that already
// exists (made by a racing creator, say) is not an error; an existing entry
// that is not a directory is. With private_to_user, every directory this call
// creates is readable and writable by the current user only (0700 on POSIX);
// existing directories are left as they are.
std::error_code create_directories(const std::filesystem::path& path, bool private_to_user);

// An exclusive advisory lock on a lock file, held until destruction. The lock
// file is created when missing and never removed (removing it would let two
// holders lock different files). Other processes that use FileLock on the
// same path wait; processes that ignore the lock are not stopped.
class FileLock {
 public:
  // Blocks until the lock is held.
  static std::expected<FileLock, std::error_code> acquire(const std::filesystem::path& lock_path);

  // As acquire, but gives up once bound has passed, with
  // std::errc::timed_out. A zero bound tries once.
  static std::expected<FileLock, std::error_code> acquire_within(const std::filesystem::path& lock_path,
                                                                 std::chrono::milliseconds bound);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(long long handle) : handle_(handle) {}
  long long handle_;
};

}  // namespace tandrel::platform
