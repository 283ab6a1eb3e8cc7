// What `vesk status` shows: every listener known under the home (perches
// below veskery, nested ones included, and registry rows), gathered without
// changing any file. Each listener's files are read on their own; one that
// cannot be read is reported with its errors, never left out.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/spool_row.h"

namespace tandrel {


struct PendingAlarm {
  std::int64_t epoch = 0;
  std::string message;
};

struct ListenerStatus {
  std::string id;
  std::filesystem::path perch;
  std::optional<std::string> parent;  // the perch this one is nested in
  bool alive = false;                 // the recorded pid names a running process
  std::optional<std::int64_t> pid;    // the record's number, else the registry's
  std::optional<std::string> pid_text;  // a text pid such as "BUSY"
  std::optional<std::string> mode;
  std::optional<std::string> session_id;
  std::optional<std::string> state;
  std::optional<std::string> started;
  std::optional<std::string> project;  // most recently seen project of the record
  std::optional<std::string> branch;
  std::optional<std::string> address;  // the registry's endpoint address
  bool idle = false;                   // .idle-ready present: messages are shown at once
  std::vector<SpoolRow> waiting;    // undelivered spool rows, oldest first
  std::vector<PendingAlarm> alarms;     // by due time, earliest first
  std::vector<std::string> errors;      // files that could not be read
};

struct StatusReport {
  std::optional<std::filesystem::path> home;  // nullopt: no home exists
  std::int64_t now = 0;
  std::vector<ListenerStatus> listeners;  // parents before their nested perches
  std::vector<std::string> errors;        // the registry, when it cannot be read
};

// Gathers every listener, or only the one with the given id, as seen at now
// (epoch seconds). The error is why the veskery directory could not be
// listed.
std::expected<StatusReport, std::string> gather_status(const std::optional<std::string>& only_id, std::int64_t now);

}  // namespace tandrel
