/*
 * Reads, writes, stamps, renames and locks files through POSIX system calls and turns failures
 * into Result errors. Functions that need a descriptor get it from open_retrying, which hands it
 * over in a UniqueHandle, so early returns need no cleanup of their own. Failed calls go through
 * failure(), which depends on errno still being that of the failed call. The functions keep no
 * state between calls; a FileLock carries its lock in the descriptor it owns.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/posix/descriptor.h"

namespace tandrel::platform {
namespace {

using posix::fd_of;

// Reads errno, so it must follow the failed call with no other system call between. In a return
// statement it runs before the local handles are destroyed, so closing them cannot change the
// reported code.
std::unexpected<Error> failure(std::string_view operation, const std::filesystem::path& path) {
  return std::unexpected(last_os_error(std::string(operation) + " " + path.string()));
}

// O_CLOEXEC is set in the open itself, leaving no gap in which another thread's fork and exec
// could inherit the descriptor. For a lock file an inherited descriptor would keep the lock held
// after its owner closed it.
UniqueHandle open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return posix::own_fd(fd);
}

// The tool's files are for its user alone. The mode given to open is cut by
// the umask, so it is set again on the descriptor; a file system that keeps
// no modes refuses, and its files stay as it makes them.
constexpr mode_t kPrivateFileMode = 0600;

// The mask drops the file type bits: a regular file with st_mode 0100644 gives 0644, which differs
// from 0600 and is changed. This also narrows a file that existed before, for which open ignores
// its mode argument.
void make_private(const UniqueHandle& fd) {
  struct stat info {};
  if (::fstat(fd_of(fd), &info) == 0 && (info.st_mode & 07777) != kPrivateFileMode) {
    (void)::fchmod(fd_of(fd), kPrivateFileMode);
  }
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer that may never
  // come; the descriptor is checked to be a regular file before any read.
  const UniqueHandle fd = open_retrying(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (!fd) return failure("open", path);
  struct stat info {};
  if (::fstat(fd_of(fd), &info) != 0) return failure("stat", path);
  // Opening a directory read-only succeeds, so it has to be told apart here.
  if (S_ISDIR(info.st_mode)) return std::unexpected(make_error(std::errc::is_a_directory, "read " + path.string()));
  if (!S_ISREG(info.st_mode)) return std::unexpected(make_error(Errc::not_regular_file, "open " + path.string()));
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd_of(fd), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("read", path);
    }
    // Only a read of zero bytes is the end; a short one is not. A file of 100000 bytes typically
    // takes reads of 65536, 34464 and 0.
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The cast comes before the multiplication so that the product is computed in 64 bits. 5 s and 7
  // ns give 5000000007.
  const auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

std::optional<FileStamp> file_stamp_unopened(const std::filesystem::path& path) { return file_stamp(path); }

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueHandle fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kPrivateFileMode);
  if (!fd) return failure("open", path);
  make_private(fd);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_of(fd), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("write", path);
    }
    // Without this check a write that accepts nothing would repeat forever, since bytes would
    // never shrink.
    if (n == 0) return std::unexpected(make_error(std::errc::io_error, "write " + path.string()));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // A delayed write error can surface only at close.
  return fd.close();
}

Result<void> create_private_file(const std::filesystem::path& path) {
  // O_EXCL makes the check and the creation one step, so only the call that made the file goes on
  // to set its mode.
  const UniqueHandle fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, kPrivateFileMode);
  if (!fd) {
    if (errno == EEXIST) return {};
    return failure("create", path);
  }
  make_private(fd);
  return {};
}

Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Rename swaps the entry in one step, so others opening the target find the old file or the new
  // one. Both paths must be on the same file system.
  if (std::rename(from.c_str(), to.c_str()) != 0) return failure("rename", from);
  return {};
}

Result<void> flush_file(const std::filesystem::path& path) {
  const UniqueHandle fd = open_retrying(path.c_str(), O_RDONLY);
  if (!fd) return failure("open", path);
  if (::fsync(fd_of(fd)) != 0) return failure("fsync", path);
  return {};
}

Result<std::filesystem::file_time_type> last_modified(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::file_time_type time = std::filesystem::last_write_time(path, error);
  if (error) return std::unexpected(Error{error, "stat " + path.string()});
  return time;
}

Result<void> create_directories(const std::filesystem::path& path, bool private_to_user) {
  if (path.empty()) return std::unexpected(make_error(std::errc::no_such_file_or_directory, "mkdir"));
  // Collect the missing ancestors, then create them from the top down.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path current = path;
  for (;;) {
    struct stat info {};
    // Any failure of stat counts as missing; if the cause is something else, such as a denied
    // search, mkdir below reports it.
    if (::stat(current.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return std::unexpected(make_error(std::errc::not_a_directory, "mkdir " + current.string()));
      break;
    }
    missing.push_back(current);
    const std::filesystem::path parent = current.parent_path();
    // A relative path ends at an empty parent ("a" has none), and the root is its own parent;
    // without both tests the walk would not end.
    if (parent.empty() || parent == current) break;
    current = parent;
  }
  const mode_t mode = private_to_user ? 0700 : 0777;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), mode) != 0) {
      // Saved because the stat below may overwrite errno. The EEXIST case also covers a trailing
      // slash: "a/b/" collects "a/b/" and "a/b", and the second mkdir finds the directory just
      // made.
      const int error = errno;
      struct stat info {};
      // A racing creator made it first: fine, as long as it is a directory.
      if (error == EEXIST && ::stat(it->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
      return std::unexpected(os_error(error, "mkdir " + it->string()));
    }
  }
  return {};
}

Result<FileLock> FileLock::acquire(const std::filesystem::path& lock_path) {
  UniqueHandle fd = open_retrying(lock_path.c_str(), O_RDWR | O_CREAT, kPrivateFileMode);
  if (!fd) return failure("open", lock_path);
  while (::flock(fd_of(fd), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return failure("lock", lock_path);
  }
  return FileLock(std::move(fd));
}

Result<FileLock> FileLock::acquire_within(const std::filesystem::path& lock_path, std::chrono::milliseconds bound) {
  UniqueHandle fd = open_retrying(lock_path.c_str(), O_RDWR | O_CREAT, kPrivateFileMode);
  if (!fd) return failure("open", lock_path);
  const auto give_up = std::chrono::steady_clock::now() + bound;
  // flock has no time-out: try without blocking, and pause between tries, a
  // little longer each time, up to 20 ms.
  std::chrono::milliseconds pause{1};
  for (;;) {
    // The try comes before the deadline check, so a zero bound still gets one attempt.
    if (::flock(fd_of(fd), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return failure("lock", lock_path);
    const auto now = std::chrono::steady_clock::now();
    if (now >= give_up) return std::unexpected(make_error(std::errc::timed_out, "lock " + lock_path.string()));
    // The pauses run 1, 2, 4, 8, 16, then 20 ms, each cut to the time left. With a bound of 10 ms
    // the fourth is at most 3 ms, and one last try follows it before the call times out.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, give_up - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace tandrel::platform
