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

// How long a writer's log may stay before the read goes through it.
constexpr int kLogWaits = 50;
constexpr auto kLogWaitStep = 20ms;

std::filesystem::path beside(const std::filesystem::path& file, const char* suffix) {
  std::filesystem::path::string_type name = file.native();
  for (const char* c = suffix; *c != '\0'; ++c) name.push_back(static_cast<std::filesystem::path::value_type>(*c));
  return std::filesystem::path(std::move(name));
}

}  // namespace

platform::Result<DatabaseRead> read_unchanged(const std::filesystem::path& file,
                                              const std::function<platform::Result<void>(sqlite::Database&)>& read) {
  const std::filesystem::path wal = beside(file, "-wal");
  const std::filesystem::path shm = beside(file, "-shm");
  platform::Error last_error =
      platform::make_error(sqlite::Errc::busy, "the database kept changing while it was read");

  for (int attempt = 0; attempt < kLogWaits; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kLogWaitStep);
    const std::optional<platform::FileStamp> before = platform::file_stamp(file);
    if (!before) {
      if (!metadata_readable(file)) return DatabaseRead::absent;
      return std::unexpected(platform::make_error(std::errc::io_error, "cannot read the database file's metadata"));
    }
    if (metadata_readable(wal)) continue;  // a writer is at work

    platform::Result<void> result;
    {
      auto db = sqlite::Database::open_read_only(file, true);
      result = db ? read(*db) : std::unexpected(db.error());
    }  // closed before the file is looked at again
    if (platform::file_stamp(file) == before && !metadata_readable(wal)) {
      if (!result) return std::unexpected(result.error());
      return DatabaseRead::read;
    }
    if (!result) last_error = result.error();
  }

  if (!metadata_readable(wal)) return std::unexpected(last_error);
  if (!metadata_readable(shm)) {
    return std::unexpected(platform::make_error(
        sqlite::Errc::cant_open, "an interrupted write left a log without its index; the next listener start recovers it"));
  }
  TRY_VALUE(db, sqlite::Database::open_read_only(file, false));
  TRY(db.wait_when_busy(wait_bounds().database_busy));
  TRY(read(db));
  return DatabaseRead::read;
}

}  // namespace tandrel
