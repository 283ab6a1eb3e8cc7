/*
 * Gathers session id, client process id and project folder into one claimant, taking each from the
 * environment, the caller's report or the current directory. Only the session id is essential:
 * without it there is no claimant, while the other two fall back to 0 and empty text.
 */
#include "common/records/assistant_session.h"

#include <charconv>
#include <filesystem>

#include "common/base/env_text.h"
#include "common/layout/layout.h"
#include "platform/path_text.h"

namespace tandrel {

std::optional<std::string> assistant_session_id(const std::optional<std::string>& reported) {
  if (auto own = env_text("VESK_SESSION_ID")) return own;
  if (reported) return reported;
  return env_text("CLAUDE_CODE_SESSION_ID");
}

std::uint32_t assistant_client_pid() {
  const std::optional<std::string> text = env_text("CLAUDE_PID");
  if (!text || text->empty()) return 0;
  std::uint32_t pid = 0;
  const char* end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, pid);
  // The whole text must be consumed: "12x" stops early and "4294967296" overflows 32 bits, so both
  // give 0.
  return error == std::errc() && stop == end ? pid : 0;
}

std::string project_dir_text(const std::optional<std::string>& reported) {
  // An empty reported folder counts as not reported, unlike an empty session id.
  if (reported && !reported->empty()) return display_path(platform::path_from_utf8(*reported));
  std::error_code error;
  const std::filesystem::path dir = std::filesystem::current_path(error);
  return error ? std::string() : display_path(dir);
}

std::optional<Claimant> current_claimant(const std::optional<std::string>& reported_session,
                                         const std::optional<std::string>& reported_dir) {
  std::optional<std::string> session = assistant_session_id(reported_session);
  if (!session) return std::nullopt;
  return Claimant{std::move(*session), assistant_client_pid(), project_dir_text(reported_dir)};
}

}  // namespace tandrel
