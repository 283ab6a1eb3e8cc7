// The files of a database in write-ahead-log mode as a connection kept open
// left them: for a connection kept for many operations, which must be opened
// afresh when somebody else removed or replaced its files meanwhile (one that
// outlives its files would keep what it writes where nobody reads it).
//
// Thread safety: a value; of() may be called from any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/files.h"

namespace tandrel {

struct DatabaseFiles {
  std::optional<platform::FileStamp> database;
  std::optional<platform::FileStamp> log;  // the write-ahead log beside it

  static DatabaseFiles of(const std::filesystem::path& file) {
    std::filesystem::path log = file;
    log += "-wal";
    return DatabaseFiles{platform::file_stamp(file), platform::file_stamp(log)};
  }

  // Nobody but the connection's own operations touched them: the database
  // file is as it was (others write to the log while a connection is open,
  // and only a checkpoint, which this connection would have made, writes
  // the file), and the log is the same file.
  bool unchanged_since(const DatabaseFiles& before) const {
    const bool same_log =
        log && before.log && log->device == before.log->device && log->file_number == before.log->file_number;
    return database && database == before.database && same_log;
  }
};

}  // namespace tandrel
