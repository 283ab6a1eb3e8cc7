// File operations that the standard library does not cover portably: writes
// and reads on close-on-exec descriptors, flush to stable storage, private
// directory creation and advisory locks. Metadata queries, listing, rename and
// removal use std::filesystem directly.
//
// Errors carry the system's code and the operation with its path as context.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/unique_handle.h"

namespace tandrel::platform {

// The whole content of a regular file. A directory fails with
// std::errc::is_a_directory; anything else that is no regular file (a FIFO, a
// device) fails at once with Errc::not_regular_file, never waiting for a
// writer.
Result<std::string> read_file(const std::filesystem::path& path);

// What tells, from metadata alone, that a file may have changed: which file
// the path names (a replace-by-rename gives another one: the device or
// volume and the file's number there), its size and its modification and
// change times. Times are nanoseconds since 1970 on the system's wall clock.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t file_number = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file that path names (links followed), read in one go
// (one stat, or through one handle); nullopt when there is no such file or it
// cannot be read.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// The same stamp, for a file that another program replaces by a rename at
// any moment and that is looked at again and again: it is taken without
// opening the file, because Windows refuses to replace a file while anyone
// holds it open, whatever its sharing. There it comes from the file's entry
// in its directory (which a writer that still holds the file open may not
// have brought up to date: for files that are written and closed, such as
// another program's settings); a link is stamped as file_stamp does. On
// POSIX it is file_stamp. Compare its stamps with its own only.
std::optional<FileStamp> file_stamp_unopened(const std::filesystem::path& path);

// Creates or truncates the file and writes all bytes, retrying interrupted
// writes. The file is left readable and writable by its owner alone (0600 on
// POSIX, whatever the umask). On failure a partial file may remain.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);

// Creates an empty file private to the user (as write_file) when no entry
// exists at the path; an existing entry is left as it is. For files that
// another library creates with its own mode (SQLite: 0644 less the umask).
Result<void> create_private_file(const std::filesystem::path& path);

// Renames from over to, replacing an existing target. Where a rename alone
// could outlive the data after a crash (Windows), from is flushed to stable
// storage first. Where the system refuses to flush or rename a file that
// another handle holds open (Windows: a reader, a virus scanner), that step
// is retried for up to 2 s.
Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Opens the file read-only and asks the system to flush its contents to
// stable storage.
Result<void> flush_file(const std::filesystem::path& path);

// The last-modification time at the file system's full resolution, links
// followed. (The standard library keeps only whole seconds on Windows, too
// coarse to tell two writes apart.)
Result<std::filesystem::file_time_type> last_modified(const std::filesystem::path& path);

// Creates the directory and every missing parent. A directory that already
// exists (made by a racing creator, say) is not an error; an existing entry
// that is not a directory is. With private_to_user, every directory this call
// creates is readable and writable by the current user only (0700 on POSIX);
// existing directories are left as they are.
Result<void> create_directories(const std::filesystem::path& path, bool private_to_user);

// An exclusive advisory lock on a lock file, held until destruction. The lock
// file is created when missing and never removed (removing it would let two
// holders lock different files). Other processes that use FileLock on the
// same path wait; processes that ignore the lock are not stopped.
class FileLock {
 public:
  // Blocks until the lock is held.
  static Result<FileLock> acquire(const std::filesystem::path& lock_path);

  // As acquire, but gives up once bound has passed, with
  // std::errc::timed_out. A zero bound tries once.
  static Result<FileLock> acquire_within(const std::filesystem::path& lock_path, std::chrono::milliseconds bound);

  // Closing the handle releases the lock.
  FileLock(FileLock&&) = default;
  FileLock& operator=(FileLock&&) = default;

 private:
  explicit FileLock(UniqueHandle handle) : handle_(std::move(handle)) {}
  UniqueHandle handle_;
};

}  // namespace tandrel::platform
