/*
 * Builds a starting listener's record from the request and its surroundings and writes it to
 * info_path, with a pid-only form for a nested psyche listener.
 */
#include "common/records/startup_record.h"

#include "common/base/env_text.h"
#include "common/layout/layout.h"
#include "common/records/listener_record.h"

namespace tandrel {
namespace {

std::optional<std::string> current_dir_text() {
  std::error_code error;
  // The error_code form does not throw when the directory cannot be read, for instance after it
  // was deleted; the record then goes without one.
  const std::filesystem::path dir = std::filesystem::current_path(error);
  if (error) return std::nullopt;
  return display_path(dir);
}

}  // namespace

std::string choose_session_id(const std::optional<std::string>& given) {
  if (given) return *given;
  if (auto from_env = env_text("VESK_SESSION_ID")) return *from_env;
  return new_session_id();
}

void write_startup_record(const StartupRecordRequest& request, const HostSessionPidSource& host_session_pid) {
  std::string session_id = choose_session_id(request.session_id);
  const ListenerState state = start_state(request.live, request.psyche, request.info_path);
  std::optional<std::string> cwd = state == ListenerState::live ? current_dir_text() : std::nullopt;

  if (request.has_parent_id && request.psyche) {
    write_pid_only_record(request.info_path, request.own_pid);
    return;
  }
  // Calling an empty std::function would throw, so host_session_pid is tested first and the pid
  // left out without it.
  const InfoJson record = InfoJson::create(request.vesk_id, request.mode, request.own_pid, std::move(session_id),
                                           state, host_session_pid ? host_session_pid() : std::nullopt,
                                           std::move(cwd));
  write_listener_record(request.info_path, record);
}

}  // namespace tandrel
