#include "common/store/unchanging_read.h"

#include <chrono>
#include <optional>
#include <thread>

#include "common/base/file_meta.h"
#include "common/base/wait_bounds.h"
#include "platform/files.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// How often, and how far apart, the database file alone is read again when a
// writer checkpointed into it meanwhile.
constexpr int kReadAttempts = 50;
constexpr auto kRetryStep = 20ms;
// A log without its index is a writer's between opening the log and mapping
// the index, or between removing the index and the log as it closes: a state
// that lasts microseconds. Looked at again this many times before it counts
// as left behind.
constexpr int kIndexWaits = 5;
constexpr auto kIndexWaitStep = 10ms;
// A log shorter than its header holds no transaction.
constexpr std::uint64_t kLogHeaderBytes = 32;

std::filesystem::path beside(const std::filesystem::path& file, const char* suffix) {
  std::filesystem::path::string_type name = file.native();
  for (const char* c = suffix; *c != '\0'; ++c) name.push_back(static_cast<std::filesystem::path::value_type>(*c));
  return std::filesystem::path(std::move(name));
}

// Whether the log holds anything a read must see: a log that is absent, or
// too short for its header, holds no transaction.
bool log_holds_frames(const std::filesystem::path& wal) {
  const std::optional<platform::FileStamp> stamp = platform::file_stamp(wal);
  return stamp && stamp->size >= kLogHeaderBytes;
}

platform::Result<void> read_through_log(const std::filesystem::path& file,
                                        const std::function<platform::Result<void>(sqlite::Database&)>& read) {
  TRY_VALUE(db, sqlite::Database::open_read_only(file, false));
  TRY(db.wait_when_busy(wait_bounds().database_busy));
  return read(db);
}

}  // namespace

platform::Result<DatabaseRead> read_unchanged(const std::filesystem::path& file,
                                              const std::function<platform::Result<void>(sqlite::Database&)>& read) {
  const std::filesystem::path wal = beside(file, "-wal");
  const std::filesystem::path shm = beside(file, "-shm");
  platform::Error last_error =
      platform::make_error(sqlite::Errc::busy, "the database kept changing while it was read");

  int index_waits = 0;
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kRetryStep);
    const std::optional<platform::FileStamp> before = platform::file_stamp(file);
    if (!before) {
      if (!metadata_readable(file)) return DatabaseRead::absent;
      return std::unexpected(platform::make_error(std::errc::io_error, "cannot read the database file's metadata"));
    }
    if (log_holds_frames(wal)) {
      // A log beside its index is read through them as any reader does,
      // whether its writer is at work or long gone (killed, say): waiting
      // for it to go would wait on a writer that may not be there.
      if (metadata_readable(shm)) {
        TRY(read_through_log(file, read));
        return DatabaseRead::read;
      }
      if (++index_waits > kIndexWaits) {
        return std::unexpected(platform::make_error(
            sqlite::Errc::cant_open,
            "an interrupted write left a log without its index; the next listener start recovers it"));
      }
      std::this_thread::sleep_for(kIndexWaitStep);
      continue;
    }

    platform::Result<void> result;
    {
      auto db = sqlite::Database::open_read_only(file, true);
      result = db ? read(*db) : std::unexpected(db.error());
    }  // closed before the file is looked at again
    if (platform::file_stamp(file) == before && !log_holds_frames(wal)) {
      if (!result) return std::unexpected(result.error());
      return DatabaseRead::read;
    }
    if (!result) last_error = result.error();
  }
  return std::unexpected(last_error);
}

}  // namespace tandrel
