// The record a starting listener writes into its perch. The previous file is
// replaced whole: nothing of an earlier record (history, unknown keys,
// parent_id, agent_id) carries over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tandrel {

struct StartupRecordRequest {
  std::string vesk_id;
  std::string mode;
  std::uint32_t own_pid = 0;
  std::optional<std::string> session_id;  // the poll loop's argument
  bool live = false;
  bool psyche = false;
  bool has_parent_id = false;  // an explicit parent id was given
  std::filesystem::path info_path;
};

// Asked only when the full record is written.
using HostSessionPidSource = std::function<std::optional<std::uint32_t>()>;

// The session id: the given one; else VESK_SESSION_ID when set and valid
// UTF-8 (an empty value counts); else new_session_id().
std::string choose_session_id(const std::optional<std::string>& given);

// Writes the start-up record. A nested psyche listener (explicit parent id
// and psyche) writes {"pid":own_pid}; every other listener the full record
// with the chosen session id, start_state's state, the host session's pid and,
// for a live listener whose current directory can be read, that directory as
// display_path text. FatalError as write_listener_record and new_session_id.
void write_startup_record(const StartupRecordRequest& request, const HostSessionPidSource& host_session_pid);

}  // namespace tandrel
