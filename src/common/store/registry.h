// The agent registry: one SQLite database, .registry in the veskery
// directory, shared by every listener of a home. Each row maps an agent id to
// the loopback address of its endpoint, its process id and the local time it
// registered. Every operation opens its own connection (write-ahead log,
// 5 s busy timeout) and closes it before returning. The veskery directory
// must already exist; nothing here creates it.
//
// Errors carry SQLite's code and message (sqlite_error.h). Lookups never
// fail: every failure reads as absence.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/layout/layout.h"
#include "platform/error.h"
#include "platform/files.h"

namespace tandrel {

// Records (or replaces) the row of an id with the address text (for example
// "127.0.0.1:50123"), this process's id and local_timestamp().
platform::Result<void> register_agent(std::string_view id, std::string_view address,
                                                const std::filesystem::path& veskery_dir);

// Records the row of an id as register_agent does, unless the id has a row
// already (one a later listener of the id wrote, say): for a listener that
// finds its row gone with the registry it was in.
platform::Result<void> register_agent_if_absent(std::string_view id, std::string_view address,
                                                const std::filesystem::path& veskery_dir);

// Whether a registry error means that the file cannot serve as a registry at
// all, however often it is tried: it is no database, it is damaged, or it is
// not a regular file.
bool registry_unusable(const platform::Error& error);

// Which file the registry is (its identity in the stamp), to be told apart
// from a registry made anew in its place; nullopt when there is none.
std::optional<platform::FileStamp> registry_identity(const std::filesystem::path& veskery_dir);
bool same_file(const platform::FileStamp& a, const platform::FileStamp& b);

// Renames an unusable registry, with the log and index beside it, to
// ".registry.unreadable-<n>" in the veskery directory, so that the next
// operation starts a fresh one; only while the registry is still the file
// seen, so that a fresh one that another listener started meanwhile stays.
// The path it was moved to, or why it was not.
std::expected<std::filesystem::path, std::string> set_registry_aside(const std::filesystem::path& veskery_dir,
                                                                     const platform::FileStamp& seen);

// Deletes the row of an id; an id without a row is not an error.
platform::Result<void> unregister_agent(std::string_view id, const std::filesystem::path& veskery_dir);

// Deletes the row of an id only while it still holds this address and
// process id: the row of whoever registered the id since (a listener that
// took over, say) stays. No such row is not an error.
platform::Result<void> unregister_agent_row(std::string_view id, std::string_view address, std::uint32_t pid,
                                                      const std::filesystem::path& veskery_dir);

std::optional<std::string> lookup_agent_address(std::string_view id, const std::filesystem::path& veskery_dir);

// An id's address and process id, read together.
struct AgentAddress {
  std::string address;
  std::optional<std::uint32_t> pid;  // absent when not in [0, 4294967295]
};
std::optional<AgentAddress> lookup_agent(std::string_view id, const std::filesystem::path& veskery_dir);

// The stored process id, when it is an integer in [0, 4294967295].
std::optional<std::uint32_t> lookup_agent_pid(std::string_view id, const std::filesystem::path& veskery_dir);

struct AgentRow {
  std::string id;
  std::string address;
  std::int64_t pid = 0;
  std::string started;
  bool operator==(const AgentRow&) const = default;
};

// Every row, ordered by id, read without changing anything on disk
// (read_unchanged); no registry lists as empty. Rows whose columns do not
// hold the expected types are skipped.
platform::Result<std::vector<AgentRow>> list_agents_unchanged(const std::filesystem::path& veskery_dir);

// Deletes a row only while it is still exactly as listed (id, address, pid,
// started): a row written since, by a listener that registered the id anew,
// stays. No such row is not an error.
platform::Result<void> remove_listed_agent(const AgentRow& row, const std::filesystem::path& veskery_dir);

// Deletes the row of an id whose recorded process no longer exists, or whose
// id now names a process started after the row was written (and only that
// row, should the id be registered anew meanwhile). A row without a usable
// pid is left alone; errors are ignored.
void prune_if_dead(std::string_view id, const std::filesystem::path& veskery_dir);

}  // namespace tandrel
