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
// While a -wal file exists a writer is at work; the read waits up to about a
// second for it to finish. A log that stays longer, beside its -shm, is read
// through SQLite's shared memory as any reader does (SQLite's lock bytes in
// the -shm may change; the files existed before). A -wal without its -shm is
// an interrupted writer's log that only a writable connection can recover;
// it is reported as an error rather than read without its contents.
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
