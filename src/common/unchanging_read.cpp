/*
 * Runs a caller's read on a SQLite database and accepts its outcome only if the file looks the
 * same before and after and no write-ahead log lies beside it. Otherwise it tries again after a
 * pause, and if a log is still there after the last attempt, it reads once more through that log.
 * The callback can therefore run several times and must start afresh on each call.
 */
#include "common/unchanging_read.h"

#include <chrono>
#include <optional>
#include <thread>

#include "common/file_meta.h"

namespace tandrel {
namespace {

using namespace std::chrono_literals;

// How long a writer's log may stay before the read goes through it.
constexpr int kLogWaits = 50;
constexpr auto kLogWaitStep = 20ms;

struct FileStamp {
  std::uintmax_t size = 0;
  FileTime modified;
  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  if (error) return std::nullopt;
  const auto modified = modification_time(file);
  if (!modified) return std::nullopt;
  return FileStamp{size, *modified};
}

// Appends to the whole name instead of replacing the extension, so "a.db" gives "a.db-wal". Going
// character by character also suits platforms whose native path characters are wide.
std::filesystem::path beside(const std::filesystem::path& file, const char* suffix) {
  std::filesystem::path::string_type name = file.native();
  for (const char* c = suffix; *c != '\0'; ++c) name.push_back(static_cast<std::filesystem::path::value_type>(*c));
  return std::filesystem::path(std::move(name));
}

}  // namespace

std::expected<DatabaseRead, std::string> read_unchanged(
    const std::filesystem::path& file, const std::function<std::expected<void, std::string>(sqlite::Database&)>& read) {
  const std::filesystem::path wal = beside(file, "-wal");
  const std::filesystem::path shm = beside(file, "-shm");
  std::string last_error = "the database kept changing while it was read";

  // Fifty attempts with 49 pauses of 20 ms: at most about 980 ms of requested sleep, plus the
  // reads themselves.
  for (int attempt = 0; attempt < kLogWaits; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kLogWaitStep);
    const std::optional<FileStamp> before = stamp(file);
    if (!before) {
      if (!metadata_readable(file)) return DatabaseRead::absent;
      return std::unexpected("cannot read the database file's metadata");
    }
    if (metadata_readable(wal)) continue;  // a writer is at work

    std::expected<void, std::string> result;
    {
      auto db = sqlite::Database::open_read_only(file, true);
      result = db ? read(*db) : std::unexpected(db.error());
    }  // closed before the file is looked at again
    // A failed read is also believed only when the file held still. An error met while the file
    // was changing may come from the change itself, so it is merely remembered for the case that
    // the attempts run out.
    if (stamp(file) == before && !metadata_readable(wal)) {
      if (!result) return std::unexpected(result.error());
      return DatabaseRead::read;
    }
    if (!result) last_error = result.error();
  }

  if (!metadata_readable(wal)) return std::unexpected(last_error);
  // SQLite needs the shared index to read through a log, and building one would write beside the
  // database.
  if (!metadata_readable(shm)) {
    return std::unexpected("an interrupted write left a log without its index; the next listener start recovers it");
  }
  auto db = sqlite::Database::open_read_only(file, false);
  if (!db) return std::unexpected(db.error());
  // Lets SQLite wait up to five seconds for a lock instead of failing at once. No stamps are
  // compared on this path.
  if (auto done = db->exec("PRAGMA busy_timeout = 5000"); !done) return std::unexpected(done.error());
  if (auto done = read(*db); !done) return std::unexpected(done.error());
  return DatabaseRead::read;
}

}  // namespace tandrel
