// Reads a shared SQLite database (a spool or the registry) without changing
// anything on disk: no file, table or column is created, nothing is purged or
// marked, and no -wal or -shm file is left behind.
//
// The tool's connections live for one operation, and the last one to close
// checkpoints the log and deletes the -wal and -shm files. So most of the
// time the database file alone holds every committed write, and it is read as
// an immutable file, which makes SQLite open nothing beside it. A writer that
// checkpoints into the file during that read would tear it; the read is
// therefore repeated until the file's size and modification time are the
// same before and after and no log appeared meanwhile.
//
// A -wal file that holds transactions means that a writer is at work, or
// was until it was killed: the database is then read through the log and its
// -shm index, as any reader does, at once (the files existed before; SQLite's
// lock bytes and read marks in the -shm may change). A -wal without its -shm
// is looked at again for a few milliseconds (a writer opening or closing
// passes through that state) and is otherwise an interrupted writer's log
// that only a writable connection can recover: it is reported as an error
// rather than read without its contents. A -wal too short to hold a
// transaction is no log at all and is ignored.
//
// Thread safety: may be called from any thread.
#pragma once

#include <filesystem>
#include <functional>

#include "common/store/sqlite_db.h"
#include "platform/error.h"

namespace tandrel {

enum class DatabaseRead { absent, read };

// Runs read on a read-only connection to the file. absent when the file does
// not exist (read is not called). The error is read's own or the database's.
// read may be called more than once; only its last successful call counts.
platform::Result<DatabaseRead> read_unchanged(const std::filesystem::path& file,
                                              const std::function<platform::Result<void>(sqlite::Database&)>& read);

}  // namespace tandrel
